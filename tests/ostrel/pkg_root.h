#pragma once
// A fresh gateway root (TempRoot) for each test, with helpers to put the host package tool in it
// and to build package files.
#include "temp_root.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

// A string the daemon's helpers return, freed with the holder.
struct freer {
    void operator()(char *p) const { std::free(p); }
};
using owned = std::unique_ptr<char, freer>;

inline std::string text_or_null(const char *p)
{
    return p != nullptr ? p : "<null>";
}

class PkgRoot : public TempRoot
{
  protected:
    PkgRoot() : TempRoot("gwpkg.") {}

    void SetUp() override
    {
        TempRoot::SetUp();
        make_dirs({"/tmp", "/var", "/quarn", "/quarn/bin", "/quarn/apps"});
    }

    std::string at(const std::string &p) const { return path(p); }

    static int sh(const std::string &cmd)
    {
        int rc = std::system(cmd.c_str());
        return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    }

    static std::string env(const char *name)
    {
        const char *v = std::getenv(name);
        return v != nullptr ? v : "";
    }

    static std::string read_file(const std::string &path)
    {
        std::ifstream in(path, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

    static void write_file(const std::string &path, const std::string &text)
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << text;
    }

    static bool exists(const std::string &path)
    {
        struct stat st;
        return lstat(path.c_str(), &st) == 0;
    }

    // The host package tool at /quarn/bin/opkg, configured for the package root.
    void install_tool(const std::string &arch = "testarch")
    {
        ASSERT_EQ(sh("cp '" + env("GW_BIN") + "/opkg' '" + at("/quarn/bin/opkg") + "'"), 0);
        write_file(at("/quarn/bin/opkg.conf"), "dest root /quarn/apps\ndest ram /tmp\n"
                                               "lists_dir ext /var/opkg-lists\narch all 1\n"
                                               "arch noarch 1\narch " +
                                                   arch + " 10\n");
    }

    // A package file built by the fixture builder with the given options.
    std::string mkipk(const std::string &opts, const std::string &file)
    {
        std::string out = at("/" + file);
        int rc = sh("sh '" + env("GW_FIXTURES") + "/ipk/mkipk.sh' " + opts + " '" + out + "'");
        EXPECT_EQ(rc, 0) << opts;
        return out;
    }

    // Installs a package with the host tool, as the gateway's tool would have.
    void opkg_install(const std::string &ipk)
    {
        ASSERT_EQ(sh("'" + at("/quarn/bin/opkg") + "' install '" + ipk + "' >/dev/null"), 0);
    }

    // A stand-in package tool: a script with the given body.
    void fake_tool(const std::string &path, const std::string &body)
    {
        write_file(at(path), "#!/bin/sh\n" + body);
        ASSERT_EQ(chmod(at(path).c_str(), 0755), 0);
    }
};
