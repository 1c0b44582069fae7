// Control fields by exact name with their colon, lines of any length, and the control file that
// the daemon writes from them.
#include <gtest/gtest.h>

#include "pkg_control.h"

#include <string>

namespace
{

TEST(ControlValue, ExactNameWithColonOnLinesOfAnyLength)
{
    const std::string long_value(5000, 'v');
    const struct {
        const char *what;
        std::string text;
        const char *key;
        const char *value; // null: not found
    } cases[] = {
        {"plain", "Package: foo\nVersion: 1.0\n", "Version", "1.0"},
        {"no blank after the colon", "Version:1.2.3\n", "Version", "1.2.3"},
        {"a longer name first", "VersionCode: 42\nVersion: 1.0\n", "Version", "1.0"},
        {"no colon", "Package evil\nPackage: good\n", "Package", "good"},
        {"first line wins", "Package: a\nPackage: b\n", "Package", "a"},
        {"continuation line", "Description: x\n Package: evil\n", "Package", nullptr},
        {"blank before the colon", "Package : evil\n", "Package", nullptr},
        {"case", "package: evil\n", "Package", nullptr},
        {"CRLF and blanks", "Package: \t foo \r\n", "Package", "foo"},
        {"empty value", "Depends:\n", "Depends", ""},
        {"no line end", "Version: 2", "Version", "2"},
        {"after a long line", "Description: " + long_value + "\nPackage: foo\n", "Package", "foo"},
        {"a long value", "Maintainer: " + long_value + "\n", "Maintainer", long_value.c_str()},
    };
    for (const auto &c : cases) {
        std::string v = "unset";
        bool found = control_value(c.text, c.key, &v);
        EXPECT_EQ(found, c.value != nullptr) << c.what;
        if (found && c.value != nullptr) {
            EXPECT_EQ(v, c.value) << c.what;
        }
    }
}

TEST(ControlRewrite, TheDaemonsFieldsFirstOnePerNameNothingAmbiguous)
{
    std::string out;
    ASSERT_TRUE(control_rewrite("Description: d\n more text\nPackageX: evil\nMaintainer: M\n"
                                "Installed-Time: 1\nStatus: x\nDepends: libc\nPackage:  app \n"
                                "Version: 1.0\nDepends: other\nArchitecture: arm\ngarbage\n",
                                &out));
    EXPECT_EQ(out, "Package: app\nVersion: 1.0\nArchitecture: arm\nMaintainer: M\n"
                   "Description: d\nDepends: libc\n");
    // Read back, every field is what it was.
    std::string v;
    ASSERT_TRUE(control_value(out, "Package", &v));
    EXPECT_EQ(v, "app");

    EXPECT_FALSE(control_rewrite(std::string("Package: a\0b\n", 13), &out));
}

} // namespace
