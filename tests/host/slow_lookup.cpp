// getaddrinfo for the host tests: held for SlowLookup::kHost, the C library's for everything else.
// Defined in the executable, it is the one libcurl's resolver thread calls.
#include "slow_lookup.h"

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <mutex>
#include <netdb.h>

namespace tq::test {
namespace {

// Static: a resolver thread that libcurl left behind may still be in here after the test ended.
std::mutex mu;
std::condition_variable cv;
bool armed = false;
int begun = 0;
int ended = 0;

std::optional<std::string> replaceEnv(const char* name, const char* value) {
    const char* old = std::getenv(name);
    std::optional<std::string> previous = old ? std::optional<std::string>(old) : std::nullopt;
    ::setenv(name, value, 1);
    return previous;
}
void restoreEnv(const char* name, const std::optional<std::string>& previous) {
    if (previous) ::setenv(name, previous->c_str(), 1);
    else ::unsetenv(name);
}

int holdLookup() {
    std::unique_lock lock(mu);
    ++begun;
    cv.wait_for(lock, std::chrono::seconds(60), [] { return !armed; });
    ++ended;
    return EAI_NONAME;
}

}  // namespace

SlowLookup::SlowLookup() {
    noProxy_ = replaceEnv("no_proxy", "*");
    noProxyUpper_ = replaceEnv("NO_PROXY", "*");
    std::lock_guard lock(mu);
    armed = true;
    begun = ended = 0;
}
SlowLookup::~SlowLookup() {
    release();
    restoreEnv("no_proxy", noProxy_);
    restoreEnv("NO_PROXY", noProxyUpper_);
}

bool SlowLookup::called() const {
    std::lock_guard lock(mu);
    return begun > 0;
}
bool SlowLookup::pending() const {
    std::lock_guard lock(mu);
    return begun > ended;
}
void SlowLookup::release() {
    {
        std::lock_guard lock(mu);
        armed = false;
    }
    cv.notify_all();
}

}  // namespace tq::test

extern "C" int getaddrinfo(const char* node, const char* service, const struct addrinfo* hints,
                           struct addrinfo** res) noexcept {
    if (node && std::strcmp(node, tq::test::SlowLookup::kHost) == 0) return tq::test::holdLookup();
    using Real = int (*)(const char*, const char*, const struct addrinfo*, struct addrinfo**);
    static const Real real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "getaddrinfo"));
    return real ? real(node, service, hints, res) : EAI_FAIL;
}
