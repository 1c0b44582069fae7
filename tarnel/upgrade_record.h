#pragma once
// The record of the daemon's own upgrade, from the moment the image goes to flash until the
// gateway has restarted with it. It holds what a restarted daemon needs to finish the upgrade
// (the versions, the state after the flash and how the reboot was planned) and names the boot
// it belongs to: after a reboot it is recognised as done. Written whole before the flash write
// starts, again once the image is in flash and once the reboot request has been taken.

enum tarnel_upgrade_phase {
    UPGRADE_NONE = 0,
    UPGRADE_FLASHING = 1,    // the write was started; whether it finished is not known
    UPGRADE_FLASHED = 2,     // the image is in flash, the reboot not yet requested
    UPGRADE_REBOOT_SENT = 3, // the management daemon took the reboot request
};

// How the reboot of the new image was planned.
enum tarnel_reboot_plan {
    REBOOT_PLAN_NONE = 0, // at the next restart, whenever that is
    REBOOT_PLAN_NOW = 1,  // at once (an immediate or a manual upgrade)
    REBOOT_PLAN_HOUR = 2, // at the policy's reboot hour
};

// What the flash write about to start will be recorded as; set by the download before the
// fetch and taken by the next flash write (the image fetch alone records nothing).
void tarnel_upgrade_plan(int state_after, tarnel_reboot_plan plan, int hour);
// Called by the image fetch just before and just after the flash write; a write that failed
// leaves no record (the old image is in place).
void tarnel_upgrade_flash_starting();
void tarnel_upgrade_flash_done(bool written);
// Called once the management daemon has taken the reboot request.
void tarnel_upgrade_reboot_sent();
// Forgets the record and plan held in memory, as a new process starts (tests).
void tarnel_upgrade_reset();
// The phase of the record in effect (UPGRADE_NONE without one).
int tarnel_upgrade_phase();

// At start-up: finishes an upgrade that a daemon of this boot left unfinished. The state,
// versions, state file and marker come back; a reboot not yet requested is requested again
// as planned (at once, or at the policy's hour); one already taken is never asked again; no
// image is fetched again. A record of an earlier boot is removed.
void tarnel_resume_upgrade();
