#pragma once
// A fresh directory under /tmp for each test, named by GATEWAY_ROOT while the test runs and
// removed afterwards with all it holds (links are removed, not followed). A fixture derives
// from TempRoot, names its directory's prefix, and calls SetUp and TearDown of TempRoot first
// and last.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <iostream>
#include <string>
#include <system_error>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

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
        // A child the test started (a download, a tool) may still be ending in the directory:
        // a few tries, then the directory is left behind with a note, as the test's result
        // does not depend on it.
        std::error_code ec;
        for (int tries = 0; !root.empty() && tries < 20; ++tries) {
            std::filesystem::remove_all(root, ec);
            if (!ec)
                break;
            usleep(50 * 1000);
        }
        if (ec)
            std::cerr << "could not remove " << root << ": " << ec.message() << "\n";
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

    // Lists an app as trusted by the operator: it runs as the daemon does, not contained.
    void trust_app(const std::string &name) const
    {
        mkdir(path("/etc").c_str(), 0755);
        mkdir(path("/etc/ostrel").c_str(), 0755);
        FILE *f = std::fopen(path("/etc/ostrel/trusted_apps").c_str(), "a");
        ASSERT_NE(f, nullptr);
        std::fprintf(f, "%s\n", name.c_str());
        std::fclose(f);
    }

  private:
    std::string prefix_;
};
