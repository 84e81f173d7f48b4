#pragma once
#include <optional>
#include <string>

// A name lookup that does not end until the test lets it go. This test program has a getaddrinfo of
// its own (slow_lookup.cpp) that libcurl's resolver thread calls: SlowLookup::kHost is held while a
// SlowLookup is armed (at most 60 s), every other name goes to the C library's getaddrinfo. While armed,
// no proxy from the environment applies (no_proxy=*), so a request looks kHost up itself.
namespace tq::test {

class SlowLookup {
public:
    static constexpr const char* kHost = "slow-lookup.tq-test.invalid";

    SlowLookup();   // from now on lookups of kHost are held
    ~SlowLookup();  // lets them go
    SlowLookup(const SlowLookup&) = delete;
    SlowLookup& operator=(const SlowLookup&) = delete;

    bool called() const;   // a lookup of kHost has begun
    bool pending() const;  // one has begun and has not ended
    void release();        // lets every held lookup end (with "name not known")

private:
    std::optional<std::string> noProxy_, noProxyUpper_;
};

}  // namespace tq::test
