// A small grey-scale PNG writer (stored deflate blocks, no compression library needed) and the
// QR-like picture that the service offers in picture-address mode.
#include <cstdint>
#include <string>
#include <vector>

#include <openssl/evp.h>

#include "dev_service.h"

namespace tqdev {
namespace {

// The register starts as all ones and is inverted at the end, as PNG's checksum requires. The
// first call fills the table and later ones reuse it.
uint32_t crc32(const std::string& data) {
    static uint32_t table[256];
    static bool ready = false;
    if (!ready) {
        for (uint32_t n = 0; n < 256; ++n) {
            uint32_t c = n;
            for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            table[n] = c;
        }
        ready = true;
    }
    uint32_t c = 0xFFFFFFFFu;
    for (unsigned char b : data) c = table[(c ^ b) & 0xFF] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
}

// Most significant byte first: 0x01020304 goes out as 01 02 03 04.
void put32(std::string& out, uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) out += static_cast<char>((v >> s) & 0xFF);
}

// The length counts data alone, while the CRC covers the type as well; type must supply four
// characters.
void chunk(std::string& png, const char* type, const std::string& data) {
    put32(png, static_cast<uint32_t>(data.size()));
    std::string body = std::string(type, 4) + data;
    png += body;
    put32(png, crc32(body));
}

std::string encodeGrey(int width, int height, const std::vector<uint8_t>& pixels) {
    std::string raw;
    for (int y = 0; y < height; ++y) {
        raw += '\0';  // no filter
        raw.append(reinterpret_cast<const char*>(&pixels[static_cast<size_t>(y) * width]), static_cast<size_t>(width));
    }
    std::string z = "\x78\x01";
    uint32_t a = 1, b = 0;
    for (unsigned char c : raw) {
        a = (a + c) % 65521;
        b = (b + a) % 65521;
    }
    // A stored block holds at most 65535 bytes: the 87912 bytes of qrLikePng's picture become
    // blocks of 65535 and 22377. The pos == 0 test lets empty input still get its one final block.
    for (size_t pos = 0; pos < raw.size() || pos == 0;) {
        size_t n = std::min<size_t>(65535, raw.size() - pos);
        bool last = pos + n >= raw.size();
        z += static_cast<char>(last ? 1 : 0);
        // Length low byte first, then its complement: 22377 (0x5769) is written 69 57 96 A8.
        z += static_cast<char>(n & 0xFF);
        z += static_cast<char>(n >> 8);
        z += static_cast<char>(~n & 0xFF);
        z += static_cast<char>((~n >> 8) & 0xFF);
        z.append(raw, pos, n);
        pos += n;
        if (last) break;
    }
    // This checksum covers the uncompressed rows, filter bytes included, and goes high byte first,
    // unlike the block lengths.
    put32(z, (b << 16) | a);

    std::string png = "\x89PNG\r\n\x1a\n";
    std::string ihdr;
    put32(ihdr, static_cast<uint32_t>(width));
    put32(ihdr, static_cast<uint32_t>(height));
    // The explicit length keeps the zero bytes, at which a plain C string would end.
    ihdr += std::string("\x08\x00\x00\x00\x00", 5);  // 8-bit grey, no interlace
    chunk(png, "IHDR", ihdr);
    chunk(png, "IDAT", z);
    chunk(png, "IEND", "");
    return png;
}

}  // namespace

// The same seed gives the same picture, (29 + 2 * 4) * 8 = 296 pixels square.
std::string qrLikePng(const std::string& seed) {
    constexpr int modules = 29, scale = 8, quiet = 4;
    constexpr int size = (modules + 2 * quiet) * scale;
    unsigned char md[32];
    unsigned int len = 0;
    EVP_Digest(seed.data(), seed.size(), md, &len, EVP_sha256(), nullptr);
    auto dark = [&](int x, int y) {
        auto finder = [](int fx, int fy) {
            if (fx < 0 || fy < 0 || fx > 6 || fy > 6) return -1;
            bool ring = fx == 0 || fy == 0 || fx == 6 || fy == 6;
            bool core = fx >= 2 && fx <= 4 && fy >= 2 && fy <= 4;
            return ring || core ? 1 : 0;
        };
        for (auto [ox, oy] : {std::pair{0, 0}, std::pair{modules - 7, 0}, std::pair{0, modules - 7}}) {
            int f = finder(x - ox, y - oy);
            if (f >= 0) return f == 1;
            // Keeps a light border one module wide around each finder: (7, 3) is outside the first
            // one but still light.
            if (x >= ox - 1 && x <= ox + 7 && y >= oy - 1 && y <= oy + 7) return false;
        }
        // Position picks a digest bit, flipped unless x and y are both even: (10, 10) gives 480 %
        // 256 = 224, so bit 0 of md[28], unflipped.
        unsigned bit = static_cast<unsigned>(x * 31 + y * 17) % 256;
        return (((md[bit / 8] >> (bit % 8)) ^ (x * y + x + y)) & 1) != 0;
    };
    std::vector<uint8_t> px(static_cast<size_t>(size) * size, 255);
    for (int y = 0; y < size; ++y) {
        for (int x = 0; x < size; ++x) {
            // Dividing before subtracting puts the margins outside 0..28: x = 31 gives -1, x = 32
            // gives 0, x = 264 gives 29.
            int mx = x / scale - quiet, my = y / scale - quiet;
            if (mx >= 0 && my >= 0 && mx < modules && my < modules && dark(mx, my)) px[static_cast<size_t>(y) * size + x] = 0;
        }
    }
    return encodeGrey(size, size, px);
}

}  // namespace tqdev
