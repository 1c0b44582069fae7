// smdctl: sends the messages that the web page sends to the upgrade daemon, through smd, and
// prints the reply's status or that no reply came.
//
//   smdctl [-w MS] [-e EID] time-state N    clock-state event N, published through smd
//   smdctl [-w MS] [-e EID] log-level N     platform log-level message to tarnel
//   smdctl [-w MS] [-e EID] web-auto V      web auto-upgrade switch
//   smdctl [-w MS] [-e EID] check-ver       manual version check
//   smdctl [-w MS] [-e EID] upgrade         manual upgrade
//   smdctl [-w MS] [-e EID] send TYPE WORD [DST]   any request (numbers: decimal or 0x hex)
//   smdctl hold-lock SECONDS                holds the configuration lock, prints "locked"
//
// Prints "reply status=N" (exit 0) or "no reply within MS ms" (exit 1); 2 for usage errors
// and when smd cannot be reached. -w sets the wait (default 3000 ms), -e the entity (41).
#include "cms_internal.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <getopt.h>

namespace
{

const CmsEntityId kWebEid = 41;

int usage()
{
    std::fprintf(stderr, "usage: smdctl [-w MS] [-e EID] time-state N | log-level N | web-auto V |"
                         " check-ver | upgrade | send TYPE WORD [DST] | hold-lock SECONDS\n");
    return 2;
}

bool number(const char *text, unsigned long *out)
{
    char *end = nullptr;
    *out = std::strtoul(text, &end, 0);
    return text[0] != '\0' && *end == '\0';
}

int hold_lock(const char *seconds)
{
    unsigned long s = 0;
    if (!number(seconds, &s))
        return usage();
    CmsRet ret = cmsLck_acquireLockWithTimeoutTraced("smdctl", 5000);
    if (ret != CMSRET_SUCCESS) {
        std::printf("lock not taken, ret=%d\n", ret);
        return 1;
    }
    std::printf("locked\n");
    std::fflush(stdout);
    struct timespec t = {static_cast<time_t>(s), 0};
    while (nanosleep(&t, &t) != 0) {
    }
    cmsLck_releaseLockTraced("smdctl");
    return 0;
}

// Builds the message of a command; false for an unknown command or bad arguments.
bool build(int argc, char **argv, CmsMsgHeader *m)
{
    std::memset(m, 0, sizeof *m);
    m->dst = EID_TARNEL;
    m->flags = CMS_MSG_FLAG_REQUEST;
    const char *cmd = argv[0];
    unsigned long v = 0, d = EID_TARNEL;
    if (std::strcmp(cmd, "time-state") == 0 && argc == 2 && number(argv[1], &v)) {
        m->type = CMS_MSG_TIME_STATE_CHANGED;
        m->dst = EID_SMD;
        m->flags |= CMS_MSG_FLAG_EVENT;
    } else if (std::strcmp(cmd, "log-level") == 0 && argc == 2 && number(argv[1], &v)) {
        m->type = CMS_MSG_SET_LOG_LEVEL;
    } else if (std::strcmp(cmd, "web-auto") == 0 && argc == 2 && number(argv[1], &v)) {
        m->type = CMS_MSG_TARNEL_CONTROL;
    } else if (std::strcmp(cmd, "check-ver") == 0 && argc == 1) {
        m->type = CMS_MSG_TARNEL_CHECK_VER;
    } else if (std::strcmp(cmd, "upgrade") == 0 && argc == 1) {
        m->type = CMS_MSG_TARNEL_UPGRADE_VER;
    } else if (std::strcmp(cmd, "send") == 0 && (argc == 3 || argc == 4)) {
        unsigned long type = 0;
        if (!number(argv[1], &type) || !number(argv[2], &v) || (argc == 4 && !number(argv[3], &d)))
            return false;
        m->type = static_cast<UINT32>(type);
        m->dst = static_cast<CmsEntityId>(d);
    } else {
        return false;
    }
    m->wordData = static_cast<UINT32>(v);
    return true;
}

int send_and_wait(CmsEntityId eid, CmsMsgHeader *m, UINT32 waitMs)
{
    void *h = nullptr;
    CmsRet ret = cmsMsg_initWithFlags(eid, 0, &h);
    if (ret != CMSRET_SUCCESS) {
        std::fprintf(stderr, "smdctl: cannot reach smd, ret=%d\n", ret);
        return 2;
    }
    m->src = eid;
    if (cmsMsg_send(h, m) != CMSRET_SUCCESS) {
        std::fprintf(stderr, "smdctl: send failed\n");
        cmsMsg_cleanup(&h);
        return 2;
    }
    struct timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
        struct timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        long long used =
            (now.tv_sec - start.tv_sec) * 1000LL + (now.tv_nsec - start.tv_nsec) / 1000000;
        CmsMsgHeader *r = nullptr;
        if (used >= waitMs)
            break;
        CmsRet got = cmsMsg_receiveWithTimeout(h, &r, waitMs - static_cast<UINT32>(used));
        if (got == CMSRET_REQUEST_DENIED) {
            std::fprintf(stderr, "smdctl: refused by smd\n");
            cmsMsg_cleanup(&h);
            return 2;
        }
        if (got != CMSRET_SUCCESS)
            break;
        bool mine = (r->flags & CMS_MSG_FLAG_RESPONSE) && r->type == m->type;
        UINT32 status = r->wordData;
        cmsMem_free(r);
        if (mine) {
            std::printf("reply status=%u\n", status);
            cmsMsg_cleanup(&h);
            return 0;
        }
    }
    std::printf("no reply within %u ms\n", waitMs);
    cmsMsg_cleanup(&h);
    return 1;
}

} // namespace

int main(int argc, char **argv)
{
    unsigned long waitMs = 3000, eid = kWebEid;
    int opt;
    while ((opt = getopt(argc, argv, "+w:e:")) != -1) {
        if ((opt == 'w' && number(optarg, &waitMs)) || (opt == 'e' && number(optarg, &eid)))
            continue;
        return usage();
    }
    argc -= optind;
    argv += optind;
    if (argc < 1)
        return usage();
    if (std::strcmp(argv[0], "hold-lock") == 0)
        return argc == 2 ? hold_lock(argv[1]) : usage();
    CmsMsgHeader m;
    if (!build(argc, argv, &m))
        return usage();
    return send_and_wait(static_cast<CmsEntityId>(eid), &m, static_cast<UINT32>(waitMs));
}
