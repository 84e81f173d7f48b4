#pragma once
// What reading one imported document may spend before it is refused as too complex: counted over the
// document and everything drawn inside it (seal documents, templates, annotations), so that one
// hostile file ends soon and the files dropped with it are still read.
#include <chrono>
#include <cstdint>

namespace tq {

struct ImportBudget {
    uint64_t elements = 4'000'000;         // XML elements visited
    uint64_t objects = 1'000'000;          // objects drawn (paths, glyphs, pictures)
    uint64_t outputBytes = 256ull << 20;   // drawing operators written
    uint64_t pixels = 80'000'000;          // picture pixels decoded
    uint64_t decodedBytes = 512ull << 20;  // bytes unpacked or decoded (parts, pictures, seal documents)
    std::chrono::milliseconds time{20'000};
};

}  // namespace tq
