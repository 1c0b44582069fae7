// The image fetch against a scripted server on 127.0.0.1: every row stages one answer, good or
// hostile, and checks the outcome, the status word, the log, the flash and that the fetch gave
// back its memory and descriptors.
#include "fetch_fixture.h"

namespace
{

// An image with one payload byte changed: the digest no longer matches.
std::string corrupt_image()
{
    // The change is made on a local copy, so the good image that other rows serve stays as it is.
    std::string img = image();
    // XOR with a value other than zero is sure to change the byte, while the size stays the same.
    // The length announced by ok_head(img.size()) therefore still fits, the body arrives complete,
    // and the fetch can fail only once the image is validated.
    img[img.size() / 2] ^= 0x5a;
    return img;
}

// The port stays as the text {port} because the table is built when the tests are registered,
// before a server has a port to put there. Redirect targets in the rows use the same text.
const char k_url[] = "http://127.0.0.1:{port}/fw/image.bin";

// Rows are filled by position: name, answers in order of connection, url, expected result, status
// word, pieces of log text, flags, and the number of connections expected. Result and word go
// together: 0 success, 1 INVALID_IMAGE, 2 DOWNLOAD_ERROR, 3 SPACE_NOTENOUGH. FLASHED stands in
// exactly the rows with result 0. ALLOCATES stands where the announced length was accepted, so a
// row that fails later, such as a short body, has it too. A new row must keep these in step.
std::vector<fetch_row> fetch_rows()
{
    const std::string &img = image();
    // Both cuts use the same rounded-down middle, so half + rest is the image again even for an
    // odd size: 5 bytes split into 2 and 3.
    const std::string half = img.substr(0, img.size() / 2);
    const std::string rest = img.substr(img.size() / 2);
    // The head is well formed and ends in a blank line, so only its size can fail it: 17 bytes of
    // status line, 7 of field name, 2100 of padding and 4 of line ends make 2128, past the 2048 in
    // the row's name.
    const std::string oversized_head =
        "HTTP/1.1 200 OK\r\nX-Pad: " + std::string(2100, 'a') + "\r\n\r\n";
    // Five redirects and then the image: the row expects success after 6 connections. The
    // redirect_loop row expects 6 connections as well but fails there, so the two rows together
    // fix the limit at five redirects followed, with a sixth refused.
    std::vector<conn_script> chain;
    for (int i = 1; i <= 5; ++i)
        chain.push_back(redirect("http://127.0.0.1:{port}/hop" + std::to_string(i)));
    chain.push_back(answer(ok_head(img.size()) + img));
    // Several causes end in this one message: a negative length, a length read as 0, no length at
    // all, a 404, and a redirect without a target. Rows that need to tell them apart also list a
    // more specific line.
    const std::string bad_length = "http server return error\n";
    // Rows append the number exactly as the server sent it. This shows that the log carries the
    // original text and not a value already cut to 32 bits, where 4294967296 would appear as 0.
    const std::string refused = "get_http_contentLength: Content-Length out of range: ";

    return {
        {"good_200",
         {answer(ok_head(img.size()) + img)},
         k_url,
         0,
         "success",
         {"flashimage: image written", "Upgrade_Framework: download successfully!!"},
         FLASHED | ALLOCATES,
         1},
        {"good_200_signal_storm",
         {answer(ok_head(img.size()) + img)},
         k_url,
         0,
         "success",
         {"flashimage: image written"},
         FLASHED | ALLOCATES | SIGNAL_STORM,
         1},
        {"length_4294967295",
         {answer(head("HTTP/1.1 200 OK", length_field("4294967295")) + "abc")},
         k_url,
         3,
         "SPACE_NOTENOUGH",
         {refused + "4294967295", "Upgrade_Framework: internal error"},
         0,
         1},
        {"length_4294967296",
         {answer(head("HTTP/1.1 200 OK", length_field("4294967296")) + "abc")},
         k_url,
         3,
         "SPACE_NOTENOUGH",
         {refused + "4294967296"},
         0,
         1},
        {"length_20_digits",
         {answer(head("HTTP/1.1 200 OK", length_field("12345678901234567890")) + "abc")},
         k_url,
         3,
         "SPACE_NOTENOUGH",
         {refused + "12345678901234567890"},
         0,
         1},
        {"length_minus_1",
         {answer(head("HTTP/1.1 200 OK", length_field("-1")) + "abc")},
         k_url,
         2,
         "DOWNLOAD_ERROR",
         {refused + "-1", bad_length},
         0,
         1},
        {"length_plus_sign",
         {answer(head("HTTP/1.1 200 OK", length_field("+" + std::to_string(img.size()))) + img)},
         k_url,
         0,
         "success",
         {"flashimage: image written"},
         FLASHED | ALLOCATES,
         1},
        {"length_hex",
         {answer(head("HTTP/1.1 200 OK", length_field("0x10")) + img)},
         k_url,
         2,
         "DOWNLOAD_ERROR",
         {bad_length},
         0,
         1},
        {"length_trailing_letters",
         {answer(head("HTTP/1.1 200 OK", length_field("5abc")) + "GWIMA")},
         k_url,
         1,
         "INVALID_IMAGE",
         {"checkimageisvalidate: downloadComplete -- invalid image format"},
         ALLOCATES,
         1},
        {"length_empty",
         {answer(head("HTTP/1.1 200 OK", length_field("")) + img)},
         k_url,
         2,
         "DOWNLOAD_ERROR",
         {bad_length},
         0,
         1},
        {"length_twice",
         {answer(head("HTTP/1.1 200 OK",
                      length_field(std::to_string(img.size())) + length_field("17")) +
                 img)},
         k_url,
         0,
         "success",
         {"flashimage: image written"},
         FLASHED | ALLOCATES,
         1},
        {"head_over_2048",
         {answer(oversized_head)},
         k_url,
         2,
         "DOWNLOAD_ERROR",
         {"Upgrade_Framework: get head failed,head[HTTP/1.1 200 OK"},
         0,
         1},
        {"head_stalls",
         {conn_script{{{0, "HTTP/1.1 200 OK\r\nContent-Le"}}, close_how::hold}},
         k_url,
         2,
         "DOWNLOAD_ERROR",
         {"Upgrade_Framework: get head timeout,head[HTTP/1.1 200 OK"},
         SHORT_HEAD,
         1},
        {"head_stalls_signal_storm",
         {conn_script{{{0, "HTTP/1.1 200 OK\r\nContent-Le"}}, close_how::hold}},
         k_url,
         2,
         "DOWNLOAD_ERROR",
         {"Upgrade_Framework: get head timeout,head[HTTP/1.1 200 OK"},
         SHORT_HEAD | SIGNAL_STORM,
         1},
        {"head_one_byte_at_a_time",
         {[&] {
             // Each step is a delay in milliseconds and the text sent after it. With 60 ms between
             // bytes the line is never silent for long, so a timeout restarted by each read would
             // not fire. The row expects one, which means the limit has to cover the head as a
             // whole: 40 bytes alone take 2.4 seconds.
             conn_script slow{{}, close_how::hold};
             for (char c : ok_head(img.size()))
                 slow.steps.push_back({60, std::string(1, c)});
             return slow;
         }()},
         k_url,
         2,
         "DOWNLOAD_ERROR",
         {"Upgrade_Framework: get head timeout"},
         SHORT_HEAD,
         1},
        {"redirect_chain_of_5",
         chain,
         k_url,
         0,
         "success",
         {"flashimage: image written"},
         FLASHED | ALLOCATES,
         6},
        {"redirect_loop",
         {redirect("http://127.0.0.1:{port}/again")},
         k_url,
         2,
         "DOWNLOAD_ERROR",
         {"Upgrade_Framework: too many redirects"},
         0,
         6},
        {"redirect_to_ftp",
         {redirect("ftp://127.0.0.1:{port}/fw.bin")},
         k_url,
         2,
         "DOWNLOAD_ERROR",
         {"Upgrade_Framework: Protocol not supported"},
         0,
         1},
        {"redirect_without_location",
         {answer(head("HTTP/1.1 302 Found", ""))},
         k_url,
         2,
         "DOWNLOAD_ERROR",
         {bad_length},
         0,
         1},
        {"200_without_length",
         {answer(head("HTTP/1.1 200 OK", "Transfer-Encoding: chunked\r\n") +
                 "5\r\nabcde\r\n0\r\n")},
         k_url,
         2,
         "DOWNLOAD_ERROR",
         {"Upgrade_Framework: no Content-Length in the answer: the image buffer is sized from it",
          bad_length},
         0,
         1},
        {"header_names_in_lower_case_and_blanks",
         {answer("HTTP/1.1 302 Found\r\nlocation:\t http://127.0.0.1:{port}/fw2\r\n\r\n"),
          answer("HTTP/1.1 200 OK\r\ncontent-length:   " + std::to_string(img.size()) + "\r\n\r\n" +
                 img)},
         k_url,
         0,
         "success",
         {"flashimage: image written"},
         FLASHED | ALLOCATES,
         2},
        {"404_with_body",
         {answer(head("HTTP/1.1 404 Not Found", length_field("9")) + "not found")},
         k_url,
         2,
         "DOWNLOAD_ERROR",
         {"get_http_status: http status: 404", bad_length},
         0,
         1},
        {"body_short_then_closed",
         {answer(ok_head(img.size()) + half)},
         k_url,
         2,
         "DOWNLOAD_ERROR",
         {"Upgrade_Framework: get_http_content:-1", "Upgrade_Framework: download image fail"},
         ALLOCATES,
         1},
        {"body_stall_signal_storm",
         {conn_script{{{0, ok_head(img.size()) + half}, {1500, rest}}, close_how::fin}},
         k_url,
         0,
         "success",
         {"flashimage: image written"},
         FLASHED | ALLOCATES | SIGNAL_STORM,
         1},
        {"reset_mid_body",
         {conn_script{{{0, ok_head(img.size()) + half}, {200, ""}}, close_how::reset}},
         k_url,
         2,
         "DOWNLOAD_ERROR",
         {"rreadn: read error[", "Upgrade_Framework: download image fail"},
         ALLOCATES,
         1},
        {"body_stall_15s_then_complete",
         {conn_script{{{0, ok_head(img.size()) + half}, {15000, rest}}, close_how::fin}},
         k_url,
         0,
         "success",
         {"flashimage: image written"},
         FLASHED | ALLOCATES,
         1},
        {"body_past_dl_timeout",
         {[&] {
             // The head goes out at once, so the length is accepted and the buffer allocated
             // before the slow part begins. The connection is then held open, which leaves the
             // time limit, not a close, to end the fetch.
             conn_script trickle{{{0, ok_head(img.size())}}, close_how::hold};
             // Forty pieces at 200 ms take 8 seconds, while the expected message names a limit of
             // 2, so about ten pieces arrive before the fetch gives up. No single wait comes near
             // the limit; the total counts. The last piece starts at 39 * 64 = 2496, and substr
             // throws if the image is shorter than that, which would break the building of the
             // whole table.
             for (int i = 0; i < 40; ++i)
                 trickle.steps.push_back({200, img.substr(i * 64, 64)});
             return trickle;
         }()},
         k_url,
         2,
         "DOWNLOAD_ERROR",
         {"rreadn: download timeout(>2 sec), exit!"},
         ALLOCATES | SHORT_TIMEOUT,
         1},
        {"ftp_url",
         {answer(ok_head(img.size()) + img)},
         "ftp://127.0.0.1:{port}/fw/image.bin",
         2,
         "DOWNLOAD_ERROR",
         {"Upgrade_Framework: Protocol not supported"},
         0,
         0},
        {"blank_in_path",
         {answer(ok_head(img.size()) + img)},
         "http://127.0.0.1:{port}/fw/a b.bin",
         2,
         "DOWNLOAD_ERROR",
         {"Upgrade_Framework: invalid character in url"},
         0,
         0},
        {"configuration_file",
         {answer(ok_head(k_config_file.size()) + k_config_file)},
         k_url,
         1,
         "INVALID_IMAGE",
         {"Upgrade_Framework: possible CMS XML config file format detected",
          "Upgrade_Framework: invalid image"},
         ALLOCATES,
         1},
        {"configuration_file_of_64_bytes",
         {answer(ok_head(64) + k_config_file.substr(0, 64))},
         k_url,
         1,
         "INVALID_IMAGE",
         {"checkimageisvalidate: downloadComplete -- invalid image format",
          "checkimageisvalidate: ===>imgformat=0"},
         ALLOCATES,
         1},
        {"image_fails_validation",
         {answer(ok_head(img.size()) + corrupt_image())},
         k_url,
         1,
         "INVALID_IMAGE",
         {"checkimageisvalidate: downloadComplete -- invalid image format",
          "Upgrade_Framework: checkimageisvalidate:-1", "Upgrade_Framework: invalid image"},
         ALLOCATES,
         1},
        {"flash_write_fails",
         {answer(ok_head(img.size()) + img)},
         k_url,
         3,
         "SPACE_NOTENOUGH",
         {"flashimage: write of validated image failed, ret="},
         ALLOCATES | FLASH_BLOCKED,
         1},
    };
}

// Every case runs under a fresh root with the log captured and the daemon's limits.
class FetchTable : public FetchRoot, public ::testing::WithParamInterface<fetch_row>
{
};

TEST_P(FetchTable, Row)
{
    run_fetch_row(GetParam());
}

// fetch_rows() runs during registration, not inside a test, so it must not depend on anything a
// fixture sets up.
INSTANTIATE_TEST_SUITE_P(HostileServer, FetchTable, ::testing::ValuesIn(fetch_rows()),
                         [](const ::testing::TestParamInfo<fetch_row> &info) {
                             // The name becomes part of the test's name, so googletest requires it
                             // to be unique and made of letters, digits and underscores only.
                             return std::string(info.param.name);
                         });

// The exact request, and what a redirect sends to the next server.
TEST_F(FetchRoot, RequestTextAndRedirectTarget)
{
    const std::string &img = image();
    // The target has to exist first, because its port goes into the Location that the first server
    // sends.
    http_script::server target({answer(ok_head(img.size()) + img)});
    const std::string next =
        "http://localhost:" + std::to_string(target.port()) + "/next/image.bin?v=2";
    http_script::server first({redirect(next)});
    // -1 is none of the results 0 to 3, so a fetch that returned without setting it would not pass
    // as a success.
    int result = -1;
    char status[64] = {0};
    const std::string url = "http://127.0.0.1:" + std::to_string(first.port()) + "/fw/a.bin";
    Upgrade_Framework(url.c_str(), &result, status);
    ASSERT_EQ(result, 0) << all_log();
    // The count is asserted because the next check indexes element 0.
    ASSERT_EQ(first.requests().size(), 1u);
    // The whole text is compared, so a change in header order, spelling or line ends fails here.
    // Host carries no port although the url has one.
    EXPECT_EQ(first.requests()[0], "GET /fw/a.bin HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: */*\r\n"
                                   "Connection: keep-alive\r\nUser-Agent: Tervalion/1.0\r\n\r\n");
    ASSERT_EQ(target.requests().size(), 1u);
    // Only the start is compared: the path with its query string, and the new host.
    const std::string start = "GET /next/image.bin?v=2 HTTP/1.1\r\nHost: localhost\r\n";
    EXPECT_EQ(target.requests()[0].substr(0, start.size()), start);
    EXPECT_TRUE(logged("Upgrade_Framework: host:localhost uri:/next/image.bin?v=2"));
}

// A port that refuses the connection: bound, never listening.
TEST_F(FetchRoot, RefusedConnection)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port in addr is still 0, which lets the kernel pick a free one. Holding it bound keeps
    // other programs from taking it, and without a listen() a connection to it is refused.
    ASSERT_EQ(bind(fd, (sockaddr *)&addr, sizeof addr), 0);
    socklen_t len = sizeof addr;
    // The chosen port is read back in network byte order, hence the ntohs below.
    getsockname(fd, (sockaddr *)&addr, &len);
    const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/fw";
    // Counted with fd already open, so the comparison after the fetch has to come before
    // close(fd). The other way round, one leaked descriptor would be hidden by the one closed
    // here.
    const size_t fds_before = open_fds();
    // Renewed right before the call, so the check of live at the end concerns this fetch and not
    // earlier work.
    g_watch = alloc_watch();
    int result = -1;
    char status[64] = {0};
    Upgrade_Framework(url.c_str(), &result, status);
    EXPECT_EQ(open_fds(), fds_before);
    close(fd);
    EXPECT_EQ(result, 2);
    EXPECT_STREQ(status, "DOWNLOAD_ERROR");
    EXPECT_TRUE(logged("Upgrade_Framework: http_send failed,error[Connection refused]"))
        << all_log();
    EXPECT_TRUE(g_watch.live.empty());
}

// ---- the head readers on their own

TEST(HttpHead, ContentLengthReadings)
{
    // 4294967294 is the largest length accepted; the top 32-bit value already counts as too big.
    // Reading stops at the first character that is no digit, so 0x10 gives 0 with kind OK, and the
    // fetch turns that 0 down later, as the length_hex row shows. -4294967297 would wrap to
    // 4294967295 in 32 bits, so the sign has to be judged before any narrowing.
    struct {
        const char *field;
        http_length_kind kind;
        uint32_t length;
    } cases[] = {
        {"Content-Length: 1234\r\n", HTTP_LENGTH_OK, 1234},
        {"Content-Length: +5\r\n", HTTP_LENGTH_OK, 5},
        {"Content-Length: 5abc\r\n", HTTP_LENGTH_OK, 5},
        {"Content-Length: 0x10\r\n", HTTP_LENGTH_OK, 0},
        {"Content-Length: \r\n", HTTP_LENGTH_OK, 0},
        {"Content-Length: -0\r\n", HTTP_LENGTH_OK, 0},
        {"Content-Length: 4294967294\r\n", HTTP_LENGTH_OK, 4294967294u},
        {"Content-Length: 4294967295\r\n", HTTP_LENGTH_TOO_BIG, 0},
        {"Content-Length: 99999999999999999999999\r\n", HTTP_LENGTH_TOO_BIG, 0},
        {"Content-Length: -1\r\n", HTTP_LENGTH_NEGATIVE, 0},
        {"Content-Length: -4294967297\r\n", HTTP_LENGTH_NEGATIVE, 0},
        // The name without case, any blanks after the colon, at the start of a header line.
        {"content-length: 10\r\n", HTTP_LENGTH_OK, 10},
        {"CONTENT-LENGTH:10\r\n", HTTP_LENGTH_OK, 10},
        {"Content-Length: \t  11\r\n", HTTP_LENGTH_OK, 11},
        {"Content-Length : 10\r\n", HTTP_LENGTH_MISSING, 0},
        {"X-Content-Length: 10\r\n", HTTP_LENGTH_MISSING, 0},
        {"X-Note: Content-Length: 10\r\n", HTTP_LENGTH_MISSING, 0},
        {"Content-Length: \r\n7: x\r\n", HTTP_LENGTH_OK, 0}, // never read into the next line
        {"Content-Length: 12", HTTP_LENGTH_MISSING, 0},      // without a line end
        {"Transfer-Encoding: chunked\r\n", HTTP_LENGTH_MISSING, 0},
    };
    for (const auto &c : cases) {
        // The status line in front places the field at the start of a header line, where the name
        // must stand to count.
        std::string h = std::string("HTTP/1.1 200 OK\r\n") + c.field;
        // 77 appears nowhere in the table, so the zeros expected for refused or missing lengths
        // show that the function really writes 0 and does not leave the caller's value.
        uint32_t length = 77;
        EXPECT_EQ(get_http_contentLength(h, &length), c.kind) << c.field;
        EXPECT_EQ(length, c.length) << c.field;
    }
}

TEST(HttpHead, StatusAndLocation)
{
    EXPECT_EQ(get_http_status("HTTP/1.1 200 OK\r\n\r\n"), 200);
    // Text in front of HTTP/ is skipped, and version 1.0 is read like 1.1. Without HTTP/, or with
    // nothing after it, the status is 0, which no real answer uses.
    EXPECT_EQ(get_http_status("junk HTTP/1.0 404 Not Found\r\n\r\n"), 404);
    EXPECT_EQ(get_http_status("ICY 200 OK\r\n\r\n"), 0);
    EXPECT_EQ(get_http_status("HTTP/"), 0);

    // The view owns no characters, so the head it points into must still exist when it is
    // compared.
    std::string_view loc;
    // The target ends at the first blank, so the part after "b" is dropped.
    ASSERT_TRUE(http_redirect_location("HTTP/1.1 302 F\r\nLocation: http://a/b c\r\n\r\n", &loc));
    EXPECT_EQ(loc, "http://a/b");
    ASSERT_TRUE(http_redirect_location("HTTP/1.1 302 F\r\nLocation:  http://a/\r\n\r\n", &loc));
    EXPECT_EQ(loc, "http://a/");
    // An empty Location still counts as found. The caller gets true with an empty target and has
    // to deal with that case apart from a missing header.
    ASSERT_TRUE(http_redirect_location("HTTP/1.1 302 F\r\nLocation: \r\n\r\n", &loc));
    EXPECT_EQ(loc, "");
    ASSERT_TRUE(http_redirect_location("HTTP/1.1 302 F\r\nlocation:http://a/\r\n\r\n", &loc));
    EXPECT_EQ(loc, "http://a/");
    EXPECT_FALSE(http_redirect_location("HTTP/1.1 302 F\r\nX-Location: http://a/\r\n\r\n", &loc));
    // Without a line end the value may be cut short, so it is not reported, just as
    // "Content-Length: 12" without one counts as missing.
    EXPECT_FALSE(http_redirect_location("HTTP/1.1 302 F\r\nLocation: http://a/", &loc));
}

} // namespace
