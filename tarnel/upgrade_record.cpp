// The record of the daemon's own upgrade (upgrade_record.h) and the start-up that finishes an
// upgrade a killed daemon left behind.
#include "upgrade_record.h"
#include "file_replace.h"
#include "holders.h"
#include "paths.h"
#include "tarnel.h"
#include "text.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

namespace
{

const char RESUME[] = "tarnel_resume_upgrade";

// One upgrade as kept in memory and on file. tarnel_upgrade_plan fills a plan,
// tarnel_upgrade_flash_starting turns it into the record in effect, and the phase then moves from
// UPGRADE_FLASHING through UPGRADE_FLASHED to UPGRADE_REBOOT_SENT, written to file at each step.
// tarnel_resume_upgrade picks it up from there after a restart of the daemon.
struct upgrade_record {
    int phase = UPGRADE_NONE;
    std::string boot;
    int state = STATE_IDLE;
    int plan = REBOOT_PLAN_NONE;
    int hour = 0;
    std::string inver, csver;
};

// The plan of the next flash write (armed by the download) and the record in effect.
upgrade_record g_plan;
// Set by tarnel_upgrade_plan and used up by the next flash start, so a flash write without a plan
// of its own leaves no record.
bool g_plan_armed = false;
upgrade_record g_record;

// The kernel's identifier of this boot; empty when it cannot be read.
std::string boot_id()
{
    tarnel::unique_file fp(fopen(tarnel::root_path(TARNEL_BOOT_ID).c_str(), "re"));
    // Yields at most 63 characters, which parse_line still accepts when the record is read back.
    char buf[64] = {0};
    if (!fp || fgets(buf, sizeof buf, fp.get()) == nullptr)
        return "";
    buf[strcspn(buf, "\r\n")] = '\0';
    return buf;
}

template <size_t N> std::string field_text(const char (&field)[N])
{
    // strnlen stops at the array's end, so a field filled without a terminator is not read past.
    return std::string(field, strnlen(field, N));
}

int write_record(const upgrade_record &r)
{
    // One key=value line per member, rewritten whole on each change. The callers ignore a failure:
    // it is logged, and the phase in memory advances all the same.
    const std::string text =
        "phase=" + std::to_string(r.phase) + "\nboot=" + r.boot +
        "\nstate=" + std::to_string(r.state) + "\nplan=" + std::to_string(r.plan) +
        "\nhour=" + std::to_string(r.hour) + "\ninver=" + r.inver + "\ncsver=" + r.csver + "\n";
    int ret = tarnel_replace_file(tarnel::root_path(TARNEL_UPGRADE_RECORD), text);
    if (ret != 0)
        TLOG_AS(RESUME, ERROR, "cannot write %s", TARNEL_UPGRADE_RECORD);
    return ret;
}

bool number_in(const std::string &text, int lo, int hi, int *value)
{
    // With at most two characters atoi cannot overflow. For the hour, "23" passes, "24" fails the
    // range and "007" the length. An out-of-range number is still stored in *value, so the result
    // must be checked.
    if (text.empty() || text.size() > 2 || !tarnel_is_decimal(text.c_str()))
        return false;
    *value = atoi(text.c_str());
    return *value >= lo && *value <= hi;
}

bool parse_line(const std::string &key, const std::string &value, upgrade_record *r)
{
    if (key == "phase")
        return number_in(value, UPGRADE_FLASHING, UPGRADE_REBOOT_SENT, &r->phase);
    if (key == "state")
        return number_in(value, STATE_IDLE, STATE_REBOOTING, &r->state);
    if (key == "plan")
        return number_in(value, REBOOT_PLAN_NONE, REBOOT_PLAN_HOUR, &r->plan);
    if (key == "hour")
        return number_in(value, 0, 23, &r->hour);
    // Text values share the length limit below. An unknown key with a short value is ignored, not
    // refused.
    if (key == "boot")
        r->boot = value;
    else if (key == "inver")
        r->inver = value;
    else if (key == "csver")
        r->csver = value;
    return value.size() < 64;
}

// The record on file; false when there is none or it does not read as one.
bool read_record(upgrade_record *r)
{
    tarnel::unique_file fp(fopen(tarnel::root_path(TARNEL_UPGRADE_RECORD).c_str(), "re"));
    if (!fp)
        return false;
    // Room for a known key with the longest accepted value, 63 characters. A longer line arrives
    // cut, and its first piece already fails the length limit.
    char line[128];
    while (fgets(line, sizeof line, fp.get()) != nullptr) {
        line[strcspn(line, "\n")] = '\0';
        const char *eq = strchr(line, '=');
        if (eq == nullptr ||
            !parse_line(std::string(line, static_cast<size_t>(eq - line)), eq + 1, r)) {
            TLOG_AS(RESUME, ERROR, "%s does not read as an upgrade record, removed",
                    TARNEL_UPGRADE_RECORD);
            // Members parsed so far stay in *r, so the caller must not use it. The caller also
            // removes the file.
            return false;
        }
    }
    // An empty file parses without error, so the phase and the image version must be present.
    // Other missing keys keep their defaults, such as no reboot plan.
    return r->phase != UPGRADE_NONE && !r->inver.empty();
}

void set_field(char *field, size_t width, const std::string &text)
{
    cmsUtl_strncpy(field, text.c_str(), static_cast<SINT32>(width));
}

// State, versions, state file and marker as the killed daemon left them after the flash.
void restore(const upgrade_record &r)
{
    set_field(g_policy_file.fwINVersion, sizeof g_policy_file.fwINVersion, r.inver);
    set_field(g_policy_file.fwCSVersion, sizeof g_policy_file.fwCSVersion, r.csver);
    if (r.state == STATE_WAIT_ACT)
        set_field(g_up_conf.wait_act_ver, sizeof g_up_conf.wait_act_ver, r.inver);
    tarnel_set_state(r.state);
    const std::string marker = tarnel::root_path(TARNEL_MARKER_FILE);
    // An existing marker is left as it is.
    if (access(marker.c_str(), F_OK) != 0)
        tarnel_replace_file(marker, "1\n");
}

void request_again(const upgrade_record &r)
{
    if (r.plan == REBOOT_PLAN_NOW) {
        tarnel_rearm(delay_reboot, 0, "delay_reboot");
    } else if (r.plan == REBOOT_PLAN_HOUR) {
        // At 01:00 an hour of 3 gives 7200000 ms; at 04:00 it means tomorrow, 82800000 ms. Both
        // plans arm the same handler, so one reboot at most is pending.
        tarnel_rearm(delay_reboot, tarnel_plan_reboot(static_cast<uint32_t>(r.hour)),
                     "REBOOT_LATER");
    }
}

} // namespace

void tarnel_upgrade_plan(int state_after, tarnel_reboot_plan plan, int hour)
{
    g_plan = upgrade_record();
    g_plan.state = state_after;
    g_plan.plan = plan;
    g_plan.hour = hour;
    // The versions are copied now, so later changes to g_policy_file do not alter the plan.
    g_plan.inver = field_text(g_policy_file.fwINVersion);
    g_plan.csver = field_text(g_policy_file.fwCSVersion);
    g_plan_armed = true;
}

void tarnel_upgrade_flash_starting()
{
    if (!g_plan_armed)
        return;
    g_plan_armed = false;
    g_record = g_plan;
    g_record.phase = UPGRADE_FLASHING;
    g_record.boot = boot_id();
    // Written before the flash begins, so that a daemon killed during the write finds
    // UPGRADE_FLASHING at its next start.
    write_record(g_record);
}

void tarnel_upgrade_flash_done(bool written)
{
    if (g_record.phase != UPGRADE_FLASHING)
        return;
    if (!written) {
        // A failed write leaves nothing to resume, so both the record and its file go.
        g_record = upgrade_record();
        unlink(tarnel::root_path(TARNEL_UPGRADE_RECORD).c_str());
        return;
    }
    g_record.phase = UPGRADE_FLASHED;
    write_record(g_record);
}

void tarnel_upgrade_reboot_sent()
{
    // Only a flashed image awaits its reboot; other reboots and repeated calls change nothing.
    if (g_record.phase != UPGRADE_FLASHED)
        return;
    g_record.phase = UPGRADE_REBOOT_SENT;
    write_record(g_record);
}

void tarnel_upgrade_reset()
{
    // Clears memory only; the file stays.
    g_plan = upgrade_record();
    g_plan_armed = false;
    g_record = upgrade_record();
}

int tarnel_upgrade_phase()
{
    return g_record.phase;
}

void tarnel_resume_upgrade()
{
    const std::string path = tarnel::root_path(TARNEL_UPGRADE_RECORD);
    upgrade_record r;
    if (!read_record(&r)) {
        unlink(path.c_str());
        return;
    }
    // Another boot identifier means the gateway restarted after the flash began, whatever phase
    // was recorded.
    if (r.boot != boot_id()) {
        TLOG_AS(RESUME, DECISION, "upgrade to %s done: the gateway has restarted since",
                r.inver.c_str());
        unlink(path.c_str());
        return;
    }
    // Must be in place before a reboot is armed: tarnel_upgrade_reboot_sent looks at this phase.
    g_record = r;
    restore(r);
    if (r.phase == UPGRADE_REBOOT_SENT) {
        TLOG_AS(RESUME, DECISION, "image %s in flash, its reboot already requested",
                r.inver.c_str());
        return;
    }
    if (r.phase == UPGRADE_FLASHING) {
        // The write is whole or not at all: the flash holds the old image or the new one, and
        // either boots. The planned reboot is made, so that a new image does not wait.
        TLOG_AS(RESUME, DECISION, "image %s: its flash write was cut short, taken as written",
                r.inver.c_str());
        // Without this step tarnel_upgrade_reboot_sent would ignore the coming reboot, and the
        // file would keep saying UPGRADE_FLASHING.
        g_record.phase = UPGRADE_FLASHED;
        write_record(g_record);
    }
    TLOG_AS(RESUME, DECISION, "image %s in flash, reboot not yet requested: resumed",
            r.inver.c_str());
    request_again(r);
}
