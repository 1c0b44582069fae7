// bench_contain NAME ROUNDS: starts the installed app NAME of $GATEWAY_ROOT (one that ends at
// once) ROUNDS times as the daemon starts a trusted app (a spawn call, in a process group of its
// own) and ROUNDS times contained, and prints in microseconds the p50 and p99 of the time the
// daemon is held by the start, then of the time from the start to the app's end:
//   held trusted p50 <us> p99 <us> contained p50 <us> p99 <us>
//   run trusted p50 <us> p99 <us> contained p50 <us> p99 <us>
#include "contain.h"
#include "paths.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <vector>

namespace
{

long long now_us()
{
    struct timespec t {
    };
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1000000LL + t.tv_nsec / 1000;
}

int spawn_trusted(pid_t *pid, const char *path, const char *name, char *env)
{
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    char *argv[2] = {const_cast<char *>(name), nullptr};
    char *envp[2] = {env, nullptr};
    int err = posix_spawn(pid, path, nullptr, &attr, argv, envp);
    posix_spawnattr_destroy(&attr);
    return err;
}

void report(const char *what, std::vector<long long> v)
{
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    std::printf("%s p50 %lld p99 %lld ", what, v[n / 2], v[(n * 99 + 99) / 100 - 1]);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 3)
        return 2;
    const char *name = argv[1];
    int rounds = std::atoi(argv[2]);
    if (rounds < 1)
        return 2;
    std::string path =
        ostrel::root_path((std::string(OSTREL_APPS_DIR) + "/" + name + "/files/" + name).c_str());
    char env[] = "LD_LIBRARY_PATH=/lib:/usr/lib";
    std::vector<long long> held[2], run[2];
    for (int i = 0; i < rounds * 2; ++i) {
        bool contain = i % 2 == 1;
        pid_t pid = -1;
        long long t0 = now_us();
        int err = contain ? contain_spawn(&pid, path.c_str(), name, env, 0)
                          : spawn_trusted(&pid, path.c_str(), name, env);
        long long t1 = now_us();
        if (err != 0) {
            std::fprintf(stderr, "start failed: %d\n", err);
            return 1;
        }
        waitpid(pid, nullptr, 0);
        held[contain].push_back(t1 - t0);
        run[contain].push_back(now_us() - t0);
    }
    std::printf("held ");
    report("trusted", held[0]);
    report("contained", held[1]);
    std::printf("\nrun ");
    report("trusted", run[0]);
    report("contained", run[1]);
    std::printf("\n");
    return 0;
}
