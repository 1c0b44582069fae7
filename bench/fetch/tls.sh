# Sourced by bench/fetch/run.sh after the plain HTTP rounds (it sets src, bin, work, size and
# rounds, and sources lib.sh): the same image over TLS from `openssl s_server -HTTP` on
# 127.0.0.1 with a certificate of a CA made here, fetched ROUNDS times by the daemon's fetch
# (the CA as the gateway's bundle) and by `curl --cacert` with the same CA, alternating.
# Figures: CPU time of the fetch (the daemon: connect, handshake, head and body, without the
# platform's validation and flash write; curl: the whole process), body throughput, and the
# peak resident memory the fetch adds (the daemon: peak before the flash write minus peak at
# the start; curl: its peak).

# shellcheck disable=SC2154 # src, bin, work, size and rounds come from run.sh

sh "$src/scripts/make-test-ca.sh" "$work/tls"
mkdir -p "$work/tlswww" "$work/root/etc/ssl/certs"
cp "$work/tls/ca.pem" "$work/root/etc/ssl/certs/ca-certificates.crt"
{ printf 'HTTP/1.0 200 OK\r\nContent-Length: %s\r\n\r\n' "$size"; cat "$work/www/image.bin"; } \
    >"$work/tlswww/image.bin"

serve_tls() {
    cd "$work/tlswww" && exec openssl s_server -quiet -HTTP -accept "127.0.0.1:$1" \
        -cert "$work/tls/server.pem" -key "$work/tls/server.key" >/dev/null 2>&1
}
fb_serve_on_free_port 18443 18543 0.3 serve_tls ||
    { echo "no free port for the TLS server" >&2; exit 1; }
tls_url=https://127.0.0.1:$FB_PORT/image.bin

tls_results=$work/tls_results
: >"$tls_results"
i=1
while [ "$i" -le "$rounds" ]; do
    fb_fetch_round "tls round $i" "$tls_url" "$tls_results"
    fb_curl_round "tls round $i" "$tls_url" "$tls_results" --cacert "$work/tls/ca.pem"
    i=$((i + 1))
done

echo "image over TLS: $size bytes from openssl s_server -HTTP on 127.0.0.1, $rounds rounds each ($(openssl version))"
awk -v size="$size" "$FB_AWK"'
$1 == "tarnel" {
    k = ++nt
    cpu[k] = val("cpu_to_head") + val("cpu_body"); whole[k] = val("cpu_s")
    tput[k] = size / 1048576 / val("body_s")
    added[k] = (val("hwm_before_flash_kib") - val("hwm_start_kib")) / 1024
    anon[k] = (val("anon_before_flash_kib") - val("anon_start_kib")) / 1024
}
$1 == "curl" {
    k = ++nc
    ccpu[k] = val("cpu_s"); ctput[k] = size / 1048576 / (val("total") - val("start"))
    crss[k] = val("maxrss_kib") / 1024
}
END {
    t_cpu = median(cpu, nt); t_whole = median(whole, nt); t_tput = median(tput, nt); t_add = median(added, nt)
    t_anon = median(anon, nt)
    c_cpu = median(ccpu, nc); c_tput = median(ctput, nc); c_rss = median(crss, nc)
    limit = size / 1048576 + 1
    yn_cpu = t_cpu <= 1.1 * c_cpu ? "yes" : "no"
    yn_tput = t_tput >= 0.9 * c_tput ? "yes" : "no"
    yn_add = t_add <= limit ? "yes" : "no"
    yn_anon = t_anon <= limit ? "yes" : "no"
    printf "tarnel over TLS: fetch CPU %.3f s (whole process %.3f), body %.1f MiB/s, memory added %.1f MiB\n", t_cpu, t_whole, t_tput, t_add
    printf "curl over TLS:   CPU %.3f s, body %.1f MiB/s, peak RSS %.1f MiB\n", c_cpu, c_tput, c_rss
    printf "BENCH|fetch 64 MiB over TLS: CPU s of the fetch (median; tarnel without validation and flash write)|%.3f|<= 1.1 x curl %.3f|%s\n", t_cpu, c_cpu, yn_cpu
    printf "BENCH|fetch 64 MiB over TLS: body throughput MiB/s (median)|%.1f|>= 0.9 x curl %.1f|%s\n", t_tput, c_tput, yn_tput
    printf "BENCH|fetch 64 MiB over TLS: RSS MiB added by the fetch (median)|%.1f|<= %.0f|%s\n", t_add, limit, yn_add
    printf "BENCH|fetch 64 MiB over TLS: private (anonymous) MiB added, before the flash write|%.1f|<= %.0f|%s\n", t_anon, limit, yn_anon
    printf "BENCH|fetch 64 MiB over TLS: tarnel CPU s whole process / curl peak RSS MiB|%.3f / %.1f|-|-\n", t_whole, c_rss
}' "$tls_results"
