# fuzz_report NAME RC LOG: the end of a bounded fuzz run of the target NAME that exited with RC
# and logged to LOG. On a finding: the log's tail, the inputs of $work/artifacts kept in
# $out/crashes, and exit 1. Otherwise one line with the number of inputs run in $secs seconds.
# shellcheck disable=SC2154 # out, work and secs are the sourcing script's
fuzz_report() {
    if [ "$2" != 0 ]; then
        tail -n 80 "$3" >&2
        mkdir -p "$out/crashes"
        cp "$work/artifacts/"* "$out/crashes/" 2>/dev/null || true
        echo "$1 failed (exit $2); inputs in $out/crashes" >&2
        exit 1
    fi
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$3")
    echo "$1: ${runs:-?} inputs in ${secs}s without a finding"
}
