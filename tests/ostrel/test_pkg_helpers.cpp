// Package tool helpers: tool choice, architecture, installed checks, control and status files,
// and the removal helpers.
#include "log.h"
#include "pkg_helpers.h"
#include "pkg_root.h"

#include <cstring>
#include <memory>

namespace
{

const char kStatusFile[] = "/quarn/apps/quarn/apps/opkg/status";
const char kInfoDir[] = "/quarn/apps/quarn/apps/opkg/info";

class PkgHelpers : public PkgRoot
{
  protected:
    void SetUp() override
    {
        // The base fixture goes first because at() and sh() are used right after it. mkdir -p also
        // creates the opkg directory above, where kStatusFile is written.
        PkgRoot::SetUp();
        ASSERT_EQ(sh("mkdir -p '" + at(kInfoDir) + "'"), 0);
    }
};

TEST(PlainName, RefusesEverythingThatIsNotOnePathComponent)
{
    // A name is refused when it could leave its directory (a slash, . or ..), be read as an option
    // (a leading dash) or break a line or an argument (blanks, control characters, 0x7f). ..x
    // passes, since only the exact names . and .. are special.
    const struct {
        const char *name;
        bool plain;
    } cases[] = {
        {"foo", true},   {"foo-bar_1.2", true}, {"nWardAP", true}, {nullptr, false},
        {"", false},     {".", false},          {"..", false},     {"a/b", false},
        {"/abs", false}, {"-rf", false},        {"a b", false},    {"a\tb", false},
        {"a\nb", false}, {"a\x1b", false},      {"a\x7f", false},  {"..x", true},
    };
    for (const auto &c : cases)
        EXPECT_EQ(is_plain_name(c.name), c.plain) << text_or_null(c.name);
}

TEST(TrimWhitespace, DropsPosixBlanksAtBothEnds)
{
    EXPECT_EQ(_trim_whitespace(nullptr), nullptr);
    // A string of nothing but blanks gives an empty string, not null, and blanks between words
    // stay.
    const struct {
        const char *in;
        const char *out;
    } cases[] = {
        {"", ""}, {" \t\n\v\f\r", ""}, {"  a b \r\n", "a b"}, {"x", "x"}, {"\tv 1\t", "v 1"},
    };
    for (const auto &c : cases) {
        owned got(_trim_whitespace(c.in));
        ASSERT_NE(got, nullptr);
        EXPECT_STREQ(got.get(), c.out) << '"' << c.in << '"';
    }
}

TEST_F(PkgHelpers, SimpleValueMatchesTheKeyAtLineStart)
{
    std::string ctl = at("/control");
    write_file(ctl, "Package: foo\nVersion:1.2.3\nMaintainer:   Some One  \nXVersion: 9\n"
                    "Disable: 0\nEmpty:\n");
    // The value starts at the key's length plus one: Vers matches Version:1.2.3, the i is skipped
    // and on:1.2.3 remains. Blanks around the value are trimmed, and a key with nothing after it
    // gives an empty string, which differs from null for not found.
    const struct {
        const char *key;
        const char *value; // null: not found
    } cases[] = {
        {"Package", "foo"},        {"Version", "1.2.3"}, {"Maintainer", "Some One"},
        {"Architecture", nullptr}, {"Disable", "0"},     {"Empty", ""},
        {"Vers", "on:1.2.3"}, // only the key's length is compared, one character is skipped
    };
    for (const auto &c : cases) {
        char *v = nullptr;
        _get_simple_value(ctl.c_str(), c.key, &v);
        owned got(v);
        EXPECT_EQ(text_or_null(v), text_or_null(c.value)) << c.key;
    }

    // A null path or key leaves the output alone, while a missing file sets it to null. A caller
    // that may pass null must therefore initialise its pointer.
    char *untouched = const_cast<char *>("keep");
    _get_simple_value(nullptr, "Package", &untouched);
    EXPECT_STREQ(untouched, "keep");
    _get_simple_value(ctl.c_str(), nullptr, &untouched);
    EXPECT_STREQ(untouched, "keep");
    _get_simple_value(at("/missing").c_str(), "Package", &untouched);
    EXPECT_EQ(untouched, nullptr);
}

TEST_F(PkgHelpers, SimpleValueOfAKeyThatEndsTheFile)
{
    std::string ctl = at("/control");
    // No separator and no newline follow the key, so the one-character skip has nothing to step
    // over. The result must be an empty string, not bytes from beyond the line.
    write_file(ctl, "Package: foo\nVersion");
    char *v = nullptr;
    _get_simple_value(ctl.c_str(), "Version", &v);
    owned got(v);
    EXPECT_EQ(text_or_null(v), "");
}

// foo is a prefix of foobar, and the two stanzas come in both orders, so a prefix match would pick
// the wrong one in at least one of them.
const char kFooFirst[] = "Package: foo\nVersion: 1.0\nInstalled-Time: 100\n\n"
                         "Package: foobar\nVersion: 2.0\nInstalled-Time: 200\n\n";
const char kFoobarFirst[] = "Package: foobar\nVersion: 2.0\nInstalled-Time: 200\n\n"
                            "Package: foo\nVersion: 1.0\nInstalled-Time: 100\n\n";
// foo has no time but bar, right after it, does: a search that runs past the blank line would
// report 300 for foo.
const char kNoTime[] = "Package: foo\nVersion: 1.0\n\n"
                       "Package: bar\nVersion: 1.0\nInstalled-Time: 300\n\n";
const char kNoTrailing[] = "Package: bar\nInstalled-Time: 300\n\n"
                           "Package: foo\nInstalled-Time: 100";

TEST_F(PkgHelpers, InstallTimeComesFromTheNamedStanzaOnly)
{
    // 0 stands for not found, so callers cannot tell it from a stored zero. Parsing takes the
    // leading digits: 12ab gives 12 and x gives 0. 4294967295 is the largest uint32_t and would
    // not fit a signed 32-bit parse.
    const struct {
        const char *status;
        const char *name;
        uint32_t time;
    } cases[] = {
        {kFooFirst, "foo", 100},
        {kFooFirst, "foobar", 200},
        {kFoobarFirst, "foo", 100},
        {kFoobarFirst, "foobar", 200},
        {kFooFirst, "fo", 0},
        {kNoTime, "foo", 0},
        {kNoTime, "bar", 300},
        {kNoTrailing, "foo", 100},
        {kFooFirst, "missing", 0},
        {"Package: foo\nInstalled-Time: 4294967295\n", "foo", 4294967295u},
        {"Package: foo\nInstalled-Time: 12ab\n", "foo", 12},
        {"Package: foo\nInstalled-Time: x\n", "foo", 0},
        {"Package: foo\nInstalled-Time", "foo", 0},
    };
    for (const auto &c : cases) {
        write_file(at(kStatusFile), c.status);
        EXPECT_EQ(get_install_time(c.name), c.time) << c.name << " in\n" << c.status;
    }
    EXPECT_EQ(get_install_time(nullptr), 0u);
    ASSERT_EQ(unlink(at(kStatusFile).c_str()), 0);
    EXPECT_EQ(get_install_time("foo"), 0u);
}

TEST_F(PkgHelpers, RemovingAStanzaKeepsEveryOtherLine)
{
    // The blank line that closes a stanza goes with it, and the neighbour's stays: without foo,
    // kNoTrailing still ends in bar's blank line. Lines ahead of the first Package line belong to
    // no stanza and are kept.
    const struct {
        const char *status;
        const char *name;
        const char *after;
    } cases[] = {
        {kFooFirst, "foo", "Package: foobar\nVersion: 2.0\nInstalled-Time: 200\n\n"},
        {kFoobarFirst, "foo", "Package: foobar\nVersion: 2.0\nInstalled-Time: 200\n\n"},
        {kFooFirst, "foobar", "Package: foo\nVersion: 1.0\nInstalled-Time: 100\n\n"},
        {kNoTrailing, "foo", "Package: bar\nInstalled-Time: 300\n\n"},
        {kFooFirst, "fo", kFooFirst},
        {"preamble\nPackage: foo\nX: 1\n", "foo", "preamble\n"},
    };
    for (const auto &c : cases) {
        write_file(at(kStatusFile), c.status);
        remove_app_from_status(c.name);
        EXPECT_EQ(read_file(at(kStatusFile)), c.after) << c.name << " from\n" << c.status;
        EXPECT_FALSE(exists(at(std::string(kStatusFile) + ".bk")));
    }
}

TEST_F(PkgHelpers, StanzaRemovalThatCannotWriteLeavesTheStatusFile)
{
    write_file(at(kStatusFile), kFooFirst);
    // A directory in place of the scratch file: it cannot be created.
    ASSERT_EQ(mkdir(at(std::string(kStatusFile) + ".bk").c_str(), 0755), 0);
    remove_app_from_status("foo");
    // An emptied status file makes the tool forget its packages, so a failed rewrite must leave
    // the old text whole.
    EXPECT_EQ(read_file(at(kStatusFile)), kFooFirst);
}

TEST_F(PkgHelpers, ToolChoiceGoesByExistenceInOrder)
{
    // With neither file in place the bare name is returned, which leaves the search to PATH.
    EXPECT_STREQ(get_opkg_cmd(), "opkg");
    ASSERT_EQ(mkdir(at("/bin").c_str(), 0755), 0);
    write_file(at("/bin/opkg-qnr"), "");
    EXPECT_EQ(std::string(get_opkg_cmd()), at("/bin/opkg-qnr"));
    write_file(at("/quarn/bin/opkg"), ""); // not executable: existence is enough
    EXPECT_EQ(std::string(get_opkg_cmd()), at("/quarn/bin/opkg"));
}

TEST_F(PkgHelpers, ArchitectureIsTheLastListedBesidesAllAndNoarch)
{
    // all and noarch are skipped wherever they stand, so armv7l on the first line survives them.
    // Of several others the last wins, and a name is cut to 15 characters: the 20 letters end at
    // o.
    const struct {
        const char *listing;
        const char *arch; // null: none
    } cases[] = {
        {"arch all 1\narch noarch 1\narch armv7l 10\n", "armv7l"},
        {"arch armv7l 10\narch all 1\narch noarch 1\n", "armv7l"},
        {"arch all 1\narch noarch 1\n", nullptr},
        {"arch arm_a 10\narch arm_b 20\n", "arm_b"},
        {"arch abcdefghijklmnopqrst 10\n", "abcdefghijklmno"},
        {"", nullptr},
    };
    for (const auto &c : cases) {
        fake_tool("/quarn/bin/opkg", std::string("[ \"$1\" = print-architecture ] || exit 1\n"
                                                 "printf '") +
                                         c.listing + "'\n");
        owned got(get_arch_from_opkg());
        EXPECT_EQ(text_or_null(got.get()), text_or_null(c.arch)) << c.listing;
    }
}

TEST_F(PkgHelpers, ArchitectureOfTheHostTool)
{
    install_tool("armtest");
    owned got(get_arch_from_opkg());
    EXPECT_EQ(text_or_null(got.get()), "armtest");
}

TEST_F(PkgHelpers, NoToolMeansNoArchitectureAndNothingInstalled)
{
    // The bare name opkg is looked up through PATH, so a PATH that leads nowhere stands for a
    // missing tool. The shell commands below need absolute paths for the same reason.
    setenv("PATH", at("/nowhere").c_str(), 1);
    owned got(get_arch_from_opkg());
    EXPECT_EQ(got, nullptr);
    ASSERT_EQ(sh("/bin/mkdir -p '" + at("/quarn/apps/pkhnone/files") + "' && /bin/echo x >'" +
                 at("/quarn/apps/pkhnone/files/pkhnone") + "'"),
              0);
    EXPECT_EQ(is_app_installed("pkhnone"), 0);
    setenv("PATH", "/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin", 1);
}

TEST_F(PkgHelpers, InstalledNeedsTheExecutableAndTheToolsKnowledge)
{
    install_tool();
    // /quarn/apps/ has 12 characters, /files/ has 7 and the name occurs twice: 19 + 2 * 22 = 63,
    // while 23 characters give 65. The test root is not counted.
    std::string name22 = "pkh4567890123456789012"; // 22 characters: the path fits in 63
    std::string name23 = name22 + "3";
    opkg_install(mkipk("-n pkhfoo", "foo.ipk"));
    opkg_install(mkipk("-n " + name22, "n22.ipk"));
    opkg_install(mkipk("-n " + name23, "n23.ipk"));

    EXPECT_EQ(is_app_file_exist("pkhfoo"), 1);
    EXPECT_EQ(is_app_installed("pkhfoo"), 1);
    EXPECT_EQ(is_app_installed(name22.c_str()), 1);
    // The package is installed under this name, so only the length of its path makes the check
    // fail.
    EXPECT_EQ(is_app_file_exist(name23.c_str()), 0);
    EXPECT_EQ(is_app_installed(name23.c_str()), 0);
    EXPECT_EQ(is_app_file_exist(nullptr), 0);

    // The tool no longer knows it, though the executable is still there.
    write_file(at(kStatusFile), "");
    EXPECT_EQ(is_app_file_exist("pkhfoo"), 1);
    EXPECT_EQ(is_app_installed("pkhfoo"), 0);

    // Known to the tool, but the executable is empty.
    opkg_install(mkipk("-n pkhempty", "empty.ipk"));
    write_file(at("/quarn/apps/pkhempty/files/pkhempty"), "");
    EXPECT_EQ(is_app_installed("pkhempty"), 0);
}

TEST_F(PkgHelpers, NamesThatAreNoPlainNameNeverReachAPath)
{
    // "/quarn/apps/../x/files/../x" leads to this non-empty file.
    ASSERT_EQ(sh("mkdir -p '" + at("/quarn/x/files") + "' && echo x >'" + at("/quarn/x/x") + "'"),
              0);
    // The files directory has to exist, or files/.. would not resolve and these checks would pass
    // even if the name were used.
    EXPECT_EQ(is_app_file_exist("../x"), 0);
    EXPECT_EQ(is_app_installed("../x"), 0);
    EXPECT_EQ(remove_app_files("../x"), -1);
    EXPECT_TRUE(exists(at("/quarn/x/x")));
}

TEST_F(PkgHelpers, ToolVerbGetsEachArgumentUnsplitAndNoShell)
{
    // Each argument is written in angle brackets on its own line, so a split, joined or empty one
    // shows up in the file.
    fake_tool("/quarn/bin/opkg",
              "for a in \"$@\"; do printf '<%s>\\n' \"$a\"; done >\"" + at("/args") + "\"\n");
    // The package argument stays whole, with its blank, semicolon and $(id) unexpanded. The
    // options string is split at blanks, and the double blank yields no empty argument.
    _exec_opkg_cmd("install", "/tmp/a b;touch x$(id).ipk", "--nodeps  --force-reinstall");
    EXPECT_EQ(read_file(at("/args")),
              "<install>\n</tmp/a b;touch x$(id).ipk>\n<--nodeps>\n<--force-reinstall>\n");
    _exec_opkg_cmd("remove", "foo", nullptr);
    EXPECT_EQ(read_file(at("/args")), "<remove>\n<foo>\n");
}

TEST_F(PkgHelpers, RemoveDirectoryNeverFollowsALink)
{
    std::string outside = at("/outside");
    ASSERT_EQ(sh("mkdir -p '" + outside + "/keep' && echo x >'" + outside + "/keep/file'"), 0);
    std::string dir = at("/quarn/apps/pkhdel");
    // The tree holds a link to a directory and one to a file, both leading outside. Removal must
    // delete the links themselves and leave their targets.
    ASSERT_EQ(sh("mkdir -p '" + dir + "/a/b' && echo 1 >'" + dir + "/a/b/f' && echo 2 >'" + dir +
                 "/top' && ln -s '" + outside + "' '" + dir + "/a/link' && ln -s '" + outside +
                 "/keep/file' '" + dir + "/filelink'"),
              0);
    EXPECT_EQ(_remove_directory(dir.c_str()), 0);
    EXPECT_FALSE(exists(dir));
    EXPECT_EQ(read_file(outside + "/keep/file"), "x\n");

    // A link in place of the directory itself is not entered.
    std::string link = at("/quarn/apps/pkhlink");
    ASSERT_EQ(symlink(outside.c_str(), link.c_str()), 0);
    EXPECT_EQ(_remove_directory(link.c_str()), -1);
    EXPECT_EQ(read_file(outside + "/keep/file"), "x\n");

    EXPECT_EQ(_remove_directory(at("/missing").c_str()), -1);
}

TEST_F(PkgHelpers, RemoveAppFilesTakesTheTreeAndBothInfoFiles)
{
    std::string info = at(kInfoDir);
    // pkhgoneX.control shares the name's beginning, which a match by prefix would delete as well.
    ASSERT_EQ(sh("mkdir -p '" + at("/quarn/apps/pkhgone/files") + "' && echo x >'" +
                 at("/quarn/apps/pkhgone/files/pkhgone") + "' && echo c >'" + info +
                 "/pkhgone.control' && echo l >'" + info + "/pkhgone.list' && echo o >'" + info +
                 "/pkhgoneX.control'"),
              0);
    EXPECT_EQ(remove_app_files("pkhgone"), 0);
    EXPECT_FALSE(exists(at("/quarn/apps/pkhgone")));
    EXPECT_FALSE(exists(info + "/pkhgone.control"));
    EXPECT_FALSE(exists(info + "/pkhgone.list"));
    EXPECT_TRUE(exists(info + "/pkhgoneX.control"));
    EXPECT_EQ(remove_app_files("pkhgone"), -1); // nothing left to delete
    // Null is answered with 0, unlike a missing tree or a name that is not plain, which give -1.
    EXPECT_EQ(remove_app_files(nullptr), 0);
}

TEST_F(PkgHelpers, NonEmptyFileTest)
{
    write_file(at("/full"), "x");
    write_file(at("/empty"), "");
    ASSERT_EQ(symlink(at("/full").c_str(), at("/link").c_str()), 0);
    ASSERT_EQ(symlink(at("/nothing").c_str(), at("/dangling").c_str()), 0);
    // Links are followed: the size of the target decides, and a dangling link counts as no file.
    const struct {
        std::string path;
        int result;
    } cases[] = {
        {at("/full"), 1},     {at("/empty"), 0},   {at("/link"), 1},
        {at("/dangling"), 0}, {at("/nothing"), 0}, {"", 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(_is_non_empty_file_exist(c.path.c_str()), c.result) << c.path;
    EXPECT_EQ(_is_non_empty_file_exist(nullptr), 0);
}

} // namespace
