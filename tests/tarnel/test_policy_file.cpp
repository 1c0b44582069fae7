// The policy file reader: sections, keys, values, widths and the MAC list.
#include "log_capture.h"
#include "policy_file.h"
#include "tarnel.h"

#include <cms_host.h>
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

namespace
{

// The marker copied into the output buffer before each call. Finding it there afterwards means the
// reader wrote nothing, which the table keeps apart from an empty result: "" is what a refused,
// over-long value leaves behind.
const char *const kUnchanged = "<untouched>";

// One call of the reader and the buffer text it must leave. Rows for ordinary keys omit the last
// two fields, so the reader then gets a null MAC and a count of 0.
struct reader_case {
    // Also becomes the test's name once punctuation is replaced, so two rows must still differ
    // after that replacement.
    const char *name;
    std::string text;
    const char *model;
    const char *key;
    // Passed to the reader as the buffer size. An ordinary value needs room for its terminator
    // within it, while MACLIST rows pass 17, the bare length of a MAC text.
    int size;
    const char *expect; // kUnchanged: nothing found
    const char *mac = nullptr;
    // The number of lines after the MACCOUNT line that may hold the MAC. With a count of 2, a MAC
    // on the third line is not found, and blank lines use up the count while comment lines do not.
    int count = 0;
};

// Exactly the longest line the reader accepts; one more character makes the line too long. It must
// stay defined above the table, whose rows build their texts from it during start-up in order of
// definition.
const std::string kLong499(499, 'x');

// Several rows work as pairs around a limit. With width 16, a 15-character value fits, but a
// 16-character one leaves "" even though an earlier line held 1235. Likewise, after MACCOUNT=1 a
// line of 499 characters uses up the single counted line and hides the MAC below it, while a line
// of 500 is not counted and the MAC is found.
const reader_case kReaderCases[] = {
    {"value of the model section", "[GW]\nFWINVER=1235\n", "GW", "FWINVER", 16, "1235"},
    {"key line before any section", "FWINVER=1\n[GW]\nBOARDID=b\n", "GW", "FWINVER", 16,
     kUnchanged},
    {"key lines of other sections", "[A]\nFWINVER=1\n[GW]\nX=1\n[B]\nFWINVER=3\n", "GW", "FWINVER",
     16, kUnchanged},
    {"section names are case-sensitive", "[gw]\nFWINVER=1\n", "GW", "FWINVER", 16, kUnchanged},
    {"CR-LF lines read as plain ones", "[GW]\r\nFWINVER=1\r\n", "GW", "FWINVER", 16, "1"},
    {"CR-LF header name has no bracket", "[GW]\r\nFWINVER=1\r\n", "GW]", "FWINVER", 16, kUnchanged},
    {"blanks after the header's bracket", "[GW] \t\nFWINVER=1\n", "GW", "FWINVER", 16, "1"},
    {"byte-order mark before the first header", "\xEF\xBB\xBF[GW]\nFWINVER=1\n", "GW", "MODEL", 17,
     "GW"},
    {"byte-order mark only at the file's start", "[X]\n\xEF\xBB\xBF[GW]\nFWINVER=1\n", "GW",
     "MODEL", 17, kUnchanged},
    {"later key line wins", "[GW]\nFWINVER=1\nFWINVER=2\n", "GW", "FWINVER", 16, "2"},
    {"empty value counts as absent", "[GW]\nFWINVER=5\nFWINVER=   \r\n", "GW", "FWINVER", 16, "5"},
    {"key inside another line's value", "[GW]\nREBOOT=IM\nFWURL=http://h/REBOOT/f.img\n", "GW",
     "REBOOT", 8, "IM"},
    {"key only at the start of its line", "[GW]\nFWURL=http://h/FWINVER/f.img\n", "GW", "FWINVER",
     16, kUnchanged},
    {"blanks before the key", "[GW]\n \tFWINVER=9\n", "GW", "FWINVER", 16, "9"},
    {"key match is case-sensitive", "[GW]\nreboot=IM\n", "GW", "REBOOT", 8, kUnchanged},
    {"spaces after '=' skipped, tabs kept, tail trimmed", "[GW]\nA=  \tv 1 \t \r\n", "GW", "A", 16,
     "\tv 1"},
    {"only the first '=' splits", "[GW]\nFWURL=http://h/?a=b\n", "GW", "FWURL", 128,
     "http://h/?a=b"},
    {"value too long for its field is refused", "[GW]\nFWINVER=1235\nFWINVER=1234567890123456\n",
     "GW", "FWINVER", 16, ""},
    {"value of width minus one fits", "[GW]\nFWINVER=123456789012345\n", "GW", "FWINVER", 16,
     "123456789012345"},
    {"key line without '=' ends the search", "[GW]\nFWINVER=1\nFWINVER 2\nFWINVER=3\n", "GW",
     "FWINVER", 16, "1"},
    {"any '[' inside the section ends it", "[GW]\nA=1\nnote [x] here\nA=2\n", "GW", "A", 16, "1"},
    {"comment lines never end the section", "[GW]\n \t# [comment]\nA=1\n#A=2\n", "GW", "A", 16,
     "1"},
    {"second section of the same name is never reached", "[GW]\nA=1\n[X]\n[GW]\nA=2\n", "GW", "A",
     16, "1"},
    {"a line over 499 characters is refused whole", "[GW]\n" + kLong499 + "FWINVER=7\n", "GW",
     "FWINVER", 16, kUnchanged},
    {"the tail of a long line never ends the section",
     "[GW]\nFWINVER=1\n" + kLong499 + "[X]\nFWINVER=2\n", "GW", "FWINVER", 16, "2"},
    {"a line of 499 characters is one line",
     "[GW]\nMACCOUNT=1\n" + kLong499 + "\nAA:BB:CC:DD:EE:FF\n", "GW", "MACLIST", 17, kUnchanged,
     "AA:BB:CC:DD:EE:FF", 1},
    {"a long line counts no MAC line", "[GW]\nMACCOUNT=1\n" + kLong499 + "x\nAA:BB:CC:DD:EE:FF\n",
     "GW", "MACLIST", 17, "AA:BB:CC:DD:EE:FF", "AA:BB:CC:DD:EE:FF", 1},
    {"last line without a line feed", "[GW]\nFWINVER=42", "GW", "FWINVER", 16, "42"},
    {"MODEL gives the section name", "[X]\n[GW-1]\nA=1\n", "GW-1", "MODEL", 17, "GW-1"},
    {"MODEL of a name too long is refused", "[ABCDEFGHIJKLMNOPQRST]\n", "ABCDEFGHIJKLMNOPQRST",
     "MODEL", 17, ""},
    {"MODEL of a missing section", "[X]\n", "GW", "MODEL", 17, kUnchanged},
    {"MAC after MACCOUNT, either case, tail ignored",
     "[GW]\nMACCOUNT=2\naa:bb:cc:dd:ee:ff kitchen\n", "GW", "MACLIST", 17, "aa:bb:cc:dd:ee:ff",
     "AA:BB:CC:DD:EE:FF", 2},
    {"MAC beyond MACCOUNT lines",
     "[GW]\nMACCOUNT=2\n00:00:00:00:00:01\n00:00:00:00:00:02\nAA:BB:CC:DD:EE:FF\n", "GW", "MACLIST",
     17, kUnchanged, "AA:BB:CC:DD:EE:FF", 2},
    {"blank lines count towards MACCOUNT", "[GW]\nMACCOUNT=2\n\n\nAA:BB:CC:DD:EE:FF\n", "GW",
     "MACLIST", 17, kUnchanged, "AA:BB:CC:DD:EE:FF", 2},
    {"comment lines do not count", "[GW]\nMACCOUNT=2\n\n# x\nAA:BB:CC:DD:EE:FF\n", "GW", "MACLIST",
     17, "AA:BB:CC:DD:EE:FF", "AA:BB:CC:DD:EE:FF", 2},
    {"MACCOUNT only at the start of its line",
     "[GW]\nX=MACCOUNT\n00:00:00:00:00:01\nAA:BB:CC:DD:EE:FF\n", "GW", "MACLIST", 17,
     "AA:BB:CC:DD:EE:FF", "AA:BB:CC:DD:EE:FF", 1},
    {"lines before MACCOUNT are compared too", "[GW]\nAA:BB:CC:DD:EE:FF\nMACCOUNT=1\n", "GW",
     "MACLIST", 17, "AA:BB:CC:DD:EE:FF", "AA:BB:CC:DD:EE:FF", 1},
    {"MAC must start in the first column", "[GW]\nMACCOUNT=1\n AA:BB:CC:DD:EE:FF\n", "GW",
     "MACLIST", 17, kUnchanged, "AA:BB:CC:DD:EE:FF", 1},
    {"MAC list of another section", "[X]\nMACCOUNT=1\nAA:BB:CC:DD:EE:FF\n[GW]\n", "GW", "MACLIST",
     17, kUnchanged, "AA:BB:CC:DD:EE:FF", 1},
};

// Failure messages name the row instead of dumping its bytes.
void PrintTo(const reader_case &c, std::ostream *os)
{
    *os << c.name;
}

class ReaderTable : public ::testing::TestWithParam<reader_case>
{
  protected:
    void SetUp() override
    {
        // The reader itself logs nothing but its entry line and parameter errors.
        cmsLog_setLevel(LOG_LEVEL_ERR);
    }
};

// Returns an open temporary file holding the text, or null if none could be created. The caller
// closes it, which also deletes it. The position is left after the text, not at the start.
FILE *file_with(const std::string &text)
{
    FILE *fp = tmpfile();
    if (fp != nullptr)
        fwrite(text.data(), 1, text.size(), fp);
    return fp;
}

TEST_P(ReaderTable, FindsWhatTheRulesSay)
{
    const reader_case &c = GetParam();
    FILE *fp = file_with(c.text);
    ASSERT_NE(fp, nullptr);
    // Everything past `size` (size + 1 for the MAC list) must stay as it was.
    char out[600];
    // Fill first, then place the marker: the other order would overwrite the marker.
    memset(out, 'Z', sizeof out);
    strcpy(out, kUnchanged);
    char before[sizeof out];
    // The copy is taken after both steps because a narrow field can end inside the marker. With
    // size 8, bytes 8 to 11 still belong to the marker and its terminator, not to the filling.
    memcpy(before, out, sizeof out);
    // The reader rewinds: a file left at its end must not matter.
    fseek(fp, 0, SEEK_END);
    // The return value is 0 for every row, including refused values and missing sections, so only
    // the buffer tells the outcomes apart.
    EXPECT_EQ(tarnel_getKeyValueStr(fp, c.model, c.key, c.mac, c.count, out, c.size), 0);
    EXPECT_STREQ(out, c.expect);
    // A MAC fills bytes 0 to 16 and its terminator goes to byte 17, so for size 17 the first byte
    // that must not change is 18.
    const int limit = strcmp(c.key, "MACLIST") == 0 ? c.size + 1 : c.size;
    for (int i = limit; i < static_cast<int>(sizeof out); ++i)
        ASSERT_EQ(out[i], before[i]) << "byte " << i << " written";
    fclose(fp);
}

INSTANTIATE_TEST_SUITE_P(Policy, ReaderTable, ::testing::ValuesIn(kReaderCases),
                         [](const ::testing::TestParamInfo<reader_case> &info) {
                             // Test names may hold only letters, digits and underscores: "CR-LF
                             // lines read as plain ones" becomes CR_LF_lines_read_as_plain_ones.
                             std::string n;
                             for (const char *p = info.param.name; *p != '\0'; ++p)
                                 n += isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                             return n;
                         });

// The texts of the error lines logged since the capture began or was cleared.
std::vector<std::string> logged_errors()
{
    std::vector<std::string> errors;
    for (const test_log::log_line &l : test_log::captured()) {
        if (l.level == LOG_LEVEL_ERR)
            errors.push_back(l.text);
    }
    return errors;
}

TEST(PolicyReader, MissingArgumentsAreRefused)
{
    FILE *fp = file_with("[GW]\nA=1\n");
    ASSERT_NE(fp, nullptr);
    char out[8] = "keep";
    // Each row spoils one argument and keeps the others valid, so a refusal can be put down to
    // that argument alone.
    struct {
        FILE *file;
        const char *model;
        const char *key;
        char *out;
        int size;
    } cases[] = {
        {nullptr, "GW", "A", out, 8}, {fp, nullptr, "A", out, 8},  {fp, "GW", nullptr, out, 8},
        {fp, "GW", "", out, 8},       {fp, "GW", "A", nullptr, 8}, {fp, "GW", "A", out, 0},
        {fp, "GW", "A", out, -1},
    };
    test_log::start();
    for (const auto &c : cases) {
        // Cleared for every row, so that the count of one below belongs to this call.
        test_log::captured().clear();
        EXPECT_EQ(tarnel_getKeyValueStr(c.file, c.model, c.key, nullptr, 0, c.out, c.size), -1);
        const std::vector<std::string> errors = logged_errors();
        // Must stop the test on failure, since the next line reads the first element.
        ASSERT_EQ(errors.size(), 1u);
        // A search limited to position 0 is a prefix test; the rest of the message may vary.
        EXPECT_EQ(errors[0].rfind("tarnel_getKeyValueStr check param error", 0), 0u);
    }
    test_log::stop();
    // One check after the loop is enough, as all rows with a buffer share this one and none may
    // write to it.
    EXPECT_STREQ(out, "keep");
    fclose(fp);
}

TEST(PolicyReader, EmptyFileLeavesTheBufferAlone)
{
    FILE *fp = file_with("");
    ASSERT_NE(fp, nullptr);
    char out[16] = "keep";
    // Both ways of looking up are tried, the section name itself and an ordinary key. Finding
    // nothing is a success, not an error.
    EXPECT_EQ(tarnel_getKeyValueStr(fp, "GW", "MODEL", nullptr, 0, out, sizeof out), 0);
    EXPECT_EQ(tarnel_getKeyValueStr(fp, "GW", "A", nullptr, 0, out, sizeof out), 0);
    EXPECT_STREQ(out, "keep");
    fclose(fp);
}

TEST(PolicyNumbers, DecimalAndVersionTexts)
{
    // The two results are independent. "12a5" is not decimal yet converts to its leading 12, and a
    // sign or leading blank fails the check but not the conversion. The check ignores range:
    // 99999999999 passes, and the conversion stops at INT32_MAX.
    struct {
        const char *text;
        bool decimal;
        int32_t value;
    } cases[] = {
        {"1235", true, 1235},
        {"0060", true, 60},
        {"", false, 0},
        {"12a5", false, 12},
        {"+100", false, 100},
        {" 7", false, 7},
        {"-5", false, -5},
        {"100 s", false, 100},
        {"abc", false, 0},
        {"99999999999", true, INT32_MAX},
        {"-99999999999", false, INT32_MIN},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(tarnel_is_decimal(c.text), c.decimal) << c.text;
        EXPECT_EQ(tarnel_text_to_int(c.text), c.value) << c.text;
    }
    // The unsigned conversion stops at its own, higher limit for the same text.
    EXPECT_EQ(tarnel_decimal_value("99999999999"), UINT32_MAX);
}

} // namespace
