// The hand-off on systems without PowerShell: /bin/sh runs a fixed script that does what the PowerShell
// one does (wait for the process, copy, start, remove the download, log one line). The paths and the
// process id are its positional parameters, so no value is ever read as script text.
#ifndef _WIN32
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "core/update/process_launcher.h"
#include "core/base/file_io.h"

extern char** environ;

namespace tq {

const std::string& posixHandOffScript() {
    static const std::string script = R"SH(source=$1
target=$2
workDir=$3
logFile=$4
pid=$5
log() { printf '%s\n' "$1" >> "$logFile"; }
alive() {
  kill -0 "$pid" 2>/dev/null || return 1
  # A process that has ended but has not been reaped yet is gone as far as the update is concerned.
  if [ -r "/proc/$pid/stat" ]; then
    state=$(sed 's/^.*) //' "/proc/$pid/stat" 2>/dev/null | cut -c1)
    [ "$state" = Z ] || [ "$state" = X ] && return 1
  fi
  return 0
}
while alive; do sleep 0.2; done
if ! err=$(cp -- "$source" "$target" 2>&1); then log "更新失败: $err"; exit 1; fi
if ! err=$(cd -- "$workDir" 2>&1); then log "更新失败: $err"; exit 1; fi
if [ ! -x "$target" ]; then log "更新失败: $target: 没有执行权限"; exit 1; fi
(cd -- "$workDir" && exec "$target") </dev/null >/dev/null 2>&1 &
rm -f -- "$source" 2>/dev/null
log "更新成功: $(date '+%Y-%m-%d %H:%M:%S')"
)SH";
    return script;
}

std::vector<std::string> posixHandOffCommand(const UpdateHandOff& h) {
    return {"/bin/sh", "-c", posixHandOffScript(), "tq-update-handoff",
            h.source, h.target, h.workDir, h.logFile, std::to_string(h.processID)};
}

namespace {

class PosixProcessLauncher : public ProcessLauncher {
public:
    Error launch(const UpdateHandOff& handOff) override {
        std::vector<std::string> command = posixHandOffCommand(handOff);
        std::vector<char*> argv;
        for (std::string& a : command) argv.push_back(a.data());
        argv.push_back(nullptr);

        // Hidden and on its own: no terminal, a session of its own so that the end of this process
        // (or of its terminal) does not take it along, and none of this process's open files.
        posix_spawn_file_actions_t actions;
        posix_spawnattr_t attr;
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attr);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
        posix_spawn_file_actions_addclosefrom_np(&actions, 3);
#endif
        short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
#ifdef POSIX_SPAWN_SETSID
        flags |= POSIX_SPAWN_SETSID;
#endif
        posix_spawnattr_setflags(&attr, flags);
        sigset_t none, all;
        sigemptyset(&none);
        sigfillset(&all);
        posix_spawnattr_setsigmask(&attr, &none);
        posix_spawnattr_setsigdefault(&attr, &all);

        pid_t pid = 0;
        const int rc = posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
        if (rc != 0) return Error(systemReason(rc));

        // Never waited for by the update; collected in the background so it leaves no zombie behind
        // should it finish while this process still runs.
        std::thread([pid] {
            int status = 0;
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
        }).detach();
        return Error();
    }
};

}  // namespace

std::unique_ptr<ProcessLauncher> makeSystemProcessLauncher() { return std::make_unique<PosixProcessLauncher>(); }

}  // namespace tq
#endif
