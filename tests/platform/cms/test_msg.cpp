// Messaging through a real smd: identification, relaying, event interest, reboot records.
#include "cms_internal.h"
#include "temp_root.h"

#include <cms_host.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <string>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>

extern char **environ;

namespace
{

const CmsEntityId kWeb = 41;

class Msg : public TempRoot
{
  protected:
    pid_t smd = -1;

    void TearDown() override
    {
        if (smd > 0) {
            kill(smd, SIGTERM);
            int st = 0;
            for (int i = 0; i < 50 && waitpid(smd, &st, WNOHANG) == 0; i++)
                usleep(50 * 1000);
            if (waitpid(smd, &st, WNOHANG) == 0) {
                ADD_FAILURE() << "smd does not stop";
                kill(smd, SIGKILL);
                waitpid(smd, &st, 0);
            }
        }
        TempRoot::TearDown();
    }
    void start_smd(bool refuse) { start_smd(refuse ? "-r" : nullptr, nullptr); }
    void start_smd(const char *arg1, const char *arg2)
    {
        const char *bin = std::getenv("GW_BIN");
        ASSERT_NE(bin, nullptr);
        std::string prog = std::string(bin) + "/smd";
        std::string log = path("/smd.log");
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        char *argv[] = {const_cast<char *>("smd"), const_cast<char *>(arg1),
                        const_cast<char *>(arg2), nullptr};
        ASSERT_EQ(posix_spawn(&smd, prog.c_str(), &fa, nullptr, argv, environ), 0);
        posix_spawn_file_actions_destroy(&fa);
        // Ready once a peer can identify itself.
        for (int i = 0; i < 200; i++) {
            void *h = nullptr;
            if (cmsMsg_initWithFlags(99, 0, &h) == CMSRET_SUCCESS) {
                cmsMsg_cleanup(&h);
                return;
            }
            usleep(50 * 1000);
        }
        FAIL() << "smd did not start";
    }
    static void *open_peer(CmsEntityId eid)
    {
        void *h = nullptr;
        EXPECT_EQ(cmsMsg_initWithFlags(eid, 0, &h), CMSRET_SUCCESS);
        return h;
    }
    static CmsMsgHeader header(UINT32 type, CmsEntityId src, CmsEntityId dst, UINT32 flags,
                               UINT32 word)
    {
        CmsMsgHeader m;
        std::memset(&m, 0, sizeof m);
        m.type = type;
        m.src = src;
        m.dst = dst;
        m.flags = flags;
        m.wordData = word;
        return m;
    }
    int raw_connect()
    {
        struct sockaddr_un a;
        std::memset(&a, 0, sizeof a);
        a.sun_family = AF_UNIX;
        std::string p = path("/var/smd.sock");
        std::memcpy(a.sun_path, p.c_str(), p.size() + 1);
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        EXPECT_EQ(connect(fd, reinterpret_cast<struct sockaddr *>(&a), sizeof a), 0);
        return fd;
    }
    // True when smd closes `fd` within `ms` milliseconds.
    static bool closed_by_peer(int fd, int ms = 2000)
    {
        struct pollfd p = {fd, POLLIN, 0};
        char c;
        return poll(&p, 1, ms) == 1 && read(fd, &c, 1) == 0;
    }
    // Requests web -> tarnel and their replies, each within a second.
    static void round_trips(void *web, void *tarnel)
    {
        for (int i = 0; i < 20; i++) {
            CmsMsgHeader req = header(CMS_MSG_TARNEL_CHECK_VER, kWeb, EID_TARNEL,
                                      CMS_MSG_FLAG_REQUEST, static_cast<UINT32>(i));
            ASSERT_EQ(cmsMsg_send(web, &req), CMSRET_SUCCESS);
            CmsMsgHeader *got = nullptr;
            ASSERT_EQ(cmsMsg_receiveWithTimeout(tarnel, &got, 1000), CMSRET_SUCCESS) << i;
            EXPECT_EQ(got->wordData, static_cast<UINT32>(i));
            ASSERT_EQ(cmsMsg_sendReply(tarnel, got, CMSRET_SUCCESS), CMSRET_SUCCESS);
            cmsMem_free(got);
            CmsMsgHeader *reply = nullptr;
            ASSERT_EQ(cmsMsg_receiveWithTimeout(web, &reply, 1000), CMSRET_SUCCESS) << i;
            EXPECT_TRUE(reply->flags & CMS_MSG_FLAG_RESPONSE);
            cmsMem_free(reply);
        }
    }
    std::string smd_log() const
    {
        std::string log;
        cms::read_file(path("/smd.log"), log);
        return log;
    }
};

TEST_F(Msg, NoDaemonNoChannel)
{
    void *h = reinterpret_cast<void *>(1);
    EXPECT_NE(cmsMsg_initWithFlags(EID_TARNEL, 0, &h), CMSRET_SUCCESS);
    EXPECT_EQ(h, nullptr);
}

TEST_F(Msg, RelaysRequestsAndRepliesAndStampsTheSource)
{
    start_smd(false);
    void *tarnel = open_peer(EID_TARNEL);
    void *web = open_peer(kWeb);
    ASSERT_NE(tarnel, nullptr);
    ASSERT_NE(web, nullptr);
    int fd = -1;
    ASSERT_EQ(cmsMsg_getEventHandle(tarnel, &fd), CMSRET_SUCCESS);
    EXPECT_GE(fd, 0);

    // The web peer claims to be someone else: smd tells the receiver who really sent it.
    CmsMsgHeader req = header(CMS_MSG_TARNEL_CONTROL, 7, EID_TARNEL, CMS_MSG_FLAG_REQUEST, 0x101);
    ASSERT_EQ(cmsMsg_send(web, &req), CMSRET_SUCCESS);
    CmsMsgHeader *got = nullptr;
    ASSERT_EQ(cmsMsg_receiveWithTimeout(tarnel, &got, 5000), CMSRET_SUCCESS);
    EXPECT_EQ(got->type, CMS_MSG_TARNEL_CONTROL);
    EXPECT_EQ(got->src, kWeb);
    EXPECT_EQ(got->dst, EID_TARNEL);
    EXPECT_EQ(got->wordData, 0x101u);
    EXPECT_TRUE(got->flags & CMS_MSG_FLAG_REQUEST);
    ASSERT_EQ(cmsMsg_sendReply(tarnel, got, CMSRET_INVALID_ARGUMENTS), CMSRET_SUCCESS);
    cmsMem_free(got);

    CmsMsgHeader *reply = nullptr;
    ASSERT_EQ(cmsMsg_receiveWithTimeout(web, &reply, 5000), CMSRET_SUCCESS);
    EXPECT_EQ(reply->type, CMS_MSG_TARNEL_CONTROL);
    EXPECT_TRUE(reply->flags & CMS_MSG_FLAG_RESPONSE);
    EXPECT_EQ(reply->src, EID_TARNEL);
    EXPECT_EQ(reply->wordData, static_cast<UINT32>(CMSRET_INVALID_ARGUMENTS));
    cmsMem_free(reply);

    // Nothing waiting: a time-out, not a message.
    EXPECT_EQ(cmsMsg_receiveWithTimeout(web, &reply, 100), CMSRET_TIMED_OUT);
    // A request to an entity that is not connected is answered by smd.
    CmsMsgHeader lost = header(CMS_MSG_TARNEL_CHECK_VER, kWeb, 4444, CMS_MSG_FLAG_REQUEST, 0);
    EXPECT_EQ(cmsMsg_sendAndGetReply(web, &lost), CMSRET_OBJECT_NOT_FOUND);
    cmsMsg_cleanup(&web);
    cmsMsg_cleanup(&tarnel);
    EXPECT_EQ(tarnel, nullptr);
}

TEST_F(Msg, EventsReachOnlyRegisteredPeersAndOtherMessagesWaitDuringAReply)
{
    start_smd(false);
    void *tarnel = open_peer(EID_TARNEL);
    void *other = open_peer(77);
    void *web = open_peer(kWeb);
    CmsMsgHeader reg = header(CMS_MSG_REGISTER_EVENT_INTEREST, EID_TARNEL, EID_SMD,
                              CMS_MSG_FLAG_REQUEST, CMS_MSG_TIME_STATE_CHANGED);
    ASSERT_EQ(cmsMsg_sendAndGetReply(tarnel, &reg), CMSRET_SUCCESS);

    CmsMsgHeader ev = header(CMS_MSG_TIME_STATE_CHANGED, kWeb, EID_SMD,
                             CMS_MSG_FLAG_EVENT | CMS_MSG_FLAG_REQUEST, 2);
    ASSERT_EQ(cmsMsg_sendAndGetReply(web, &ev), CMSRET_SUCCESS);
    CmsMsgHeader *got = nullptr;
    ASSERT_EQ(cmsMsg_receiveWithTimeout(tarnel, &got, 5000), CMSRET_SUCCESS);
    EXPECT_EQ(got->type, CMS_MSG_TIME_STATE_CHANGED);
    EXPECT_EQ(got->wordData, 2u);
    EXPECT_EQ(got->dst, EID_TARNEL);
    EXPECT_EQ(got->flags, CMS_MSG_FLAG_EVENT); // forwarded events ask for no reply
    cmsMem_free(got);
    EXPECT_EQ(cmsMsg_receiveWithTimeout(other, &got, 200), CMSRET_TIMED_OUT);

    // An event that arrives while tarnel waits for a reply is kept for its next receive.
    ASSERT_EQ(cmsMsg_send(web, &ev), CMSRET_SUCCESS);
    usleep(200 * 1000);
    CmsMsgHeader unreg = header(CMS_MSG_UNREGISTER_EVENT_INTEREST, EID_TARNEL, EID_SMD,
                                CMS_MSG_FLAG_REQUEST, CMS_MSG_TIME_STATE_CHANGED);
    ASSERT_EQ(cmsMsg_sendAndGetReply(tarnel, &unreg), CMSRET_SUCCESS);
    ASSERT_EQ(cmsMsg_receiveWithTimeout(tarnel, &got, 0), CMSRET_SUCCESS);
    EXPECT_EQ(got->type, CMS_MSG_TIME_STATE_CHANGED);
    cmsMem_free(got);
    // No longer registered.
    ASSERT_EQ(cmsMsg_sendAndGetReply(web, &ev), CMSRET_SUCCESS);
    EXPECT_EQ(cmsMsg_receiveWithTimeout(tarnel, &got, 200), CMSRET_TIMED_OUT);
    cmsMsg_cleanup(&web);
    cmsMsg_cleanup(&other);
    cmsMsg_cleanup(&tarnel);
}

TEST_F(Msg, RefusedRegistrationWhenToldTo)
{
    start_smd(true);
    void *tarnel = open_peer(EID_TARNEL);
    CmsMsgHeader reg = header(CMS_MSG_REGISTER_EVENT_INTEREST, EID_TARNEL, EID_SMD,
                              CMS_MSG_FLAG_REQUEST, CMS_MSG_TIME_STATE_CHANGED);
    EXPECT_EQ(cmsMsg_sendAndGetReply(tarnel, &reg), CMSRET_REQUEST_DENIED);
    cmsMsg_cleanup(&tarnel);
}

// The first request starts the reboot; one made again (by a peer that missed the answer, or
// by a new smd that finds the record) is answered and changes nothing.
TEST_F(Msg, RebootRequestIsRecordedOnce)
{
    start_smd(false);
    void *tarnel = open_peer(EID_TARNEL);
    EXPECT_EQ(cmsUtil_sendRequestRebootMsg(tarnel), CMSRET_SUCCESS);
    EXPECT_EQ(cmsUtil_sendRequestRebootMsg(tarnel), CMSRET_SUCCESS);
    std::string text;
    ASSERT_EQ(cms::read_file(path("/var/smd/reboots"), text), 0);
    size_t first = text.find("reboot requested by 5015 at ");
    ASSERT_NE(first, std::string::npos) << text;
    EXPECT_EQ(text.find("reboot requested by", first + 1), std::string::npos) << text;
    cmsMsg_cleanup(&tarnel);
    std::string log;
    cms::read_file(path("/smd.log"), log);
    EXPECT_NE(log.find("smd: reboot requested by 5015"), std::string::npos) << log;
    EXPECT_NE(log.find("smd: reboot requested again by 5015, already under way"), std::string::npos)
        << log;
}

// With -R, the reboot request that is recorded runs the command once, after the record; one
// made again runs nothing. The answer to a later message comes after any command of the
// repeat has ended (smd handles one message at a time).
TEST_F(Msg, RebootRequestRunsTheRebootCommandOnce)
{
    start_smd("-R", "grep -c requested \"$GATEWAY_ROOT/var/smd/reboots\" >>\"$GATEWAY_ROOT/ran\"");
    void *tarnel = open_peer(EID_TARNEL);
    EXPECT_EQ(cmsUtil_sendRequestRebootMsg(tarnel), CMSRET_SUCCESS);
    EXPECT_EQ(cmsUtil_sendRequestRebootMsg(tarnel), CMSRET_SUCCESS);
    CmsMsgHeader reg = header(CMS_MSG_REGISTER_EVENT_INTEREST, EID_TARNEL, EID_SMD,
                              CMS_MSG_FLAG_REQUEST, CMS_MSG_TIME_STATE_CHANGED);
    EXPECT_EQ(cmsMsg_sendAndGetReply(tarnel, &reg), CMSRET_SUCCESS);
    cmsMsg_cleanup(&tarnel);
    std::string ran;
    EXPECT_EQ(cms::read_file(path("/ran"), ran), 0);
    EXPECT_EQ(ran, "1\n");
}

TEST_F(Msg, UnidentifiedDuplicateAndOversizedPeersAreDropped)
{
    start_smd(false);
    void *tarnel = open_peer(EID_TARNEL);
    // A second channel of the same entity: the refusal comes with its first receive.
    void *again = nullptr;
    ASSERT_EQ(cmsMsg_initWithFlags(EID_TARNEL, 0, &again), CMSRET_SUCCESS);
    CmsMsgHeader *refusal = nullptr;
    EXPECT_EQ(cmsMsg_receiveWithTimeout(again, &refusal, 2000), CMSRET_REQUEST_DENIED);
    EXPECT_EQ(refusal, nullptr);
    cmsMsg_cleanup(&again);

    // First message is not the identification.
    int fd = raw_connect();
    CmsMsgHeader m = header(CMS_MSG_TARNEL_CHECK_VER, kWeb, EID_TARNEL, CMS_MSG_FLAG_REQUEST, 0);
    ASSERT_EQ(cms::write_message(fd, &m), 0);
    EXPECT_TRUE(closed_by_peer(fd));
    close(fd);

    // Identified, then announces a payload beyond the limit.
    fd = raw_connect();
    m = header(CMS_MSG_HELLO, kWeb, EID_SMD, CMS_MSG_FLAG_REQUEST, 0);
    ASSERT_EQ(cms::write_message(fd, &m), 0);
    CmsMsgHeader *ack = nullptr;
    ASSERT_EQ(cms::read_message(fd, &ack), 0);
    EXPECT_EQ(ack->wordData, 0u);
    cmsMem_free(ack);
    m = header(CMS_MSG_TARNEL_CHECK_VER, kWeb, EID_TARNEL, 0, 0);
    m.dataLength = CMS_MSG_MAX_DATA + 1;
    ASSERT_EQ(cms::write_all(fd, &m, sizeof m), 0);
    EXPECT_TRUE(closed_by_peer(fd));
    close(fd);

    // smd still serves the others, and nothing of the dropped peers reached tarnel.
    CmsMsgHeader *got = nullptr;
    EXPECT_EQ(cmsMsg_receiveWithTimeout(tarnel, &got, 200), CMSRET_TIMED_OUT);
    void *web = open_peer(kWeb);
    EXPECT_NE(web, nullptr);
    cmsMsg_cleanup(&web);
    cmsMsg_cleanup(&tarnel);
}

// smd answers registrations and reboot requests late (-d): a message that reaches tarnel while
// it waits for the answer is read by the exchange, and the event handle must still become
// readable for it.
TEST_F(Msg, MessageDuringAnExchangeMakesTheHandleReadable)
{
    start_smd("-d", "500");
    void *tarnel = open_peer(EID_TARNEL);
    void *web = open_peer(kWeb);
    int fd = -1;
    ASSERT_EQ(cmsMsg_getEventHandle(tarnel, &fd), CMSRET_SUCCESS);
    const char *exchanges[] = {"registration", "reboot request"};
    for (const char *what : exchanges) {
        SCOPED_TRACE(what);
        std::thread sender([web] {
            usleep(100 * 1000);
            CmsMsgHeader m =
                header(CMS_MSG_SET_LOG_LEVEL, kWeb, EID_TARNEL, CMS_MSG_FLAG_REQUEST, 7);
            EXPECT_EQ(cmsMsg_send(web, &m), CMSRET_SUCCESS);
        });
        CmsRet ret;
        if (std::strcmp(what, "registration") == 0) {
            CmsMsgHeader reg = header(CMS_MSG_REGISTER_EVENT_INTEREST, EID_TARNEL, EID_SMD,
                                      CMS_MSG_FLAG_REQUEST, CMS_MSG_TIME_STATE_CHANGED);
            ret = cmsMsg_sendAndGetReply(tarnel, &reg);
        } else {
            ret = cmsUtil_sendRequestRebootMsg(tarnel);
        }
        sender.join();
        EXPECT_EQ(ret, CMSRET_SUCCESS);
        struct pollfd p = {fd, POLLIN, 0};
        EXPECT_EQ(poll(&p, 1, 2000), 1) << "the handle stays quiet with a message waiting";
        CmsMsgHeader *got = nullptr;
        ASSERT_EQ(cmsMsg_receiveWithTimeout(tarnel, &got, 0), CMSRET_SUCCESS);
        EXPECT_EQ(got->type, CMS_MSG_SET_LOG_LEVEL);
        cmsMem_free(got);
        // The wake-up itself is never handed out.
        EXPECT_EQ(cmsMsg_receiveWithTimeout(tarnel, &got, 300), CMSRET_TIMED_OUT);
    }
    cmsMsg_cleanup(&web);
    cmsMsg_cleanup(&tarnel);
}

// A peer that stops in the middle of a message, one that sends a garbled header and one that
// never reads what it is sent: the others are served all along, and each is dropped with a
// log line.
TEST_F(Msg, StalledGarblingAndDeafPeersHoldUpNobody)
{
    start_smd(nullptr, nullptr);
    void *tarnel = open_peer(EID_TARNEL);
    void *web = open_peer(kWeb);
    void *deaf = open_peer(88);

    CmsMsgHeader hello = header(CMS_MSG_HELLO, 77, EID_SMD, CMS_MSG_FLAG_REQUEST, 0);
    int garbling = raw_connect();
    ASSERT_EQ(cms::write_message(garbling, &hello), 0);
    CmsMsgHeader *ack = nullptr;
    ASSERT_EQ(cms::read_message(garbling, &ack), 0);
    cmsMem_free(ack);
    char junk[sizeof(CmsMsgHeader)];
    std::memset(junk, 0xa5, sizeof junk);
    ASSERT_EQ(cms::write_all(garbling, junk, sizeof junk), 0);

    int stalled = raw_connect();
    ASSERT_EQ(cms::write_all(stalled, &hello, 5), 0);

    // Round trips web -> tarnel -> web while the stalled peer holds its half message.
    ASSERT_NO_FATAL_FAILURE(round_trips(web, tarnel));
    // More than smd holds for a peer that does not read, sent without ever blocking here.
    int flood = raw_connect();
    CmsMsgHeader flood_hello = header(CMS_MSG_HELLO, 66, EID_SMD, CMS_MSG_FLAG_REQUEST, 0);
    ASSERT_EQ(cms::write_message(flood, &flood_hello), 0);
    // 48 messages of 64 KiB back to back (3 MiB), sent as the socket takes them, for 10 s.
    const UINT32 data = CMS_MSG_MAX_DATA;
    std::string stream;
    for (int i = 0; i < 48; i++) {
        CmsMsgHeader m = header(CMS_MSG_TARNEL_CONTROL, 66, 88, 0, static_cast<UINT32>(i));
        m.dataLength = data;
        stream.append(reinterpret_cast<const char *>(&m), sizeof m);
        stream.append(data, 'x');
    }
    size_t sent = 0;
    for (int waits = 0; sent < stream.size() && waits < 10000;) {
        ssize_t n =
            send(flood, stream.data() + sent, stream.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<size_t>(n);
        } else {
            usleep(1000);
            waits++;
        }
    }
    EXPECT_EQ(sent, stream.size()) << "smd stopped reading the flood";
    ASSERT_NO_FATAL_FAILURE(round_trips(web, tarnel));
    EXPECT_TRUE(closed_by_peer(garbling));
    EXPECT_TRUE(closed_by_peer(stalled, 5000));
    const std::string log = smd_log();
    EXPECT_NE(log.find("smd: dropped peer 77: garbled message"), std::string::npos) << log;
    EXPECT_NE(log.find("smd: dropped unidentified peer: message incomplete after"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("smd: dropped peer 88: does not read its messages"), std::string::npos)
        << log;
    close(stalled);
    close(garbling);
    close(flood);
    // The deaf peer's place is free again.
    cmsMsg_cleanup(&deaf);
    void *again = open_peer(88);
    EXPECT_NE(again, nullptr);
    cmsMsg_cleanup(&again);
    cmsMsg_cleanup(&web);
    cmsMsg_cleanup(&tarnel);
}

} // namespace
