/*
 * mkdtemp fills in the name, which is then put in the process environment, so spawned children
 * inherit it; a fixture that overrides SetUp or TearDown has to call these versions itself.
 */
#pragma once
// A fresh GATEWAY_ROOT per test, removed afterwards.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

class TempRoot : public ::testing::Test
{
  protected:
    std::string root;

    void SetUp() override
    {
        char tmpl[] = "/tmp/cmstest.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root = tmpl;
        setenv("GATEWAY_ROOT", root.c_str(), 1);
    }
    void TearDown() override
    {
        std::string cmd = "rm -rf '" + root + "'";
        ASSERT_EQ(std::system(cmd.c_str()), 0);
        unsetenv("GATEWAY_ROOT");
    }
    std::string path(const char *p) const { return root + p; }
};
