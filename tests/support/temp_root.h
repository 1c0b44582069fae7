#pragma once
// A fresh directory under /tmp for each test, named by GATEWAY_ROOT while the test runs and
// removed afterwards with all it holds (links are removed, not followed). A fixture derives
// from TempRoot, names its directory's prefix, and calls SetUp and TearDown of TempRoot first
// and last.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <system_error>
#include <vector>

#include <sys/stat.h>

class TempRoot : public ::testing::Test
{
  protected:
    explicit TempRoot(std::string prefix = "gwtest.") : prefix_(std::move(prefix)) {}

    std::string root;

    void SetUp() override
    {
        std::string name = "/tmp/" + prefix_ + "XXXXXX";
        std::vector<char> tmpl(name.begin(), name.end());
        tmpl.push_back('\0');
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr) << name;
        root = tmpl.data();
        setenv("GATEWAY_ROOT", root.c_str(), 1);
    }

    void TearDown() override
    {
        if (!root.empty()) {
            std::error_code ec;
            std::filesystem::remove_all(root, ec);
            EXPECT_FALSE(ec) << "removing " << root << ": " << ec.message();
        }
        unsetenv("GATEWAY_ROOT");
    }

    // `p` (an absolute path of the gateway) under the root.
    std::string path(const std::string &p) const { return root + p; }

    // Makes each directory (a path of the gateway; its parent must exist).
    void make_dirs(std::initializer_list<const char *> dirs) const
    {
        for (const char *d : dirs)
            ASSERT_EQ(mkdir(path(d).c_str(), 0755), 0) << d;
    }

  private:
    std::string prefix_;
};
