/*
 * Renders one PDF page to a PNG file with pdftoppm and decodes that with libpng into a packed RGB
 * buffer. The colour predicates all go through is(), which reads one pixel with at() and applies
 * fixed thresholds, so a shade between them matches no colour. A PNG that cannot be opened records
 * a test failure and yields a 0 by 0 raster, for which count() gives 0.
 */
#pragma once
// A PDF page rendered by poppler's pdftoppm and read back as RGB, for tests that check where ink
// landed and in what colour.
#include <png.h>

#include <array>
#include <string>

#include "host_test_support.h"

namespace tq::test {

struct Raster {
    int width = 0, height = 0;
    std::string rgb;
    std::array<int, 3> at(int x, int y) const {
        // Rows run from the top without padding, three bytes a pixel: with width 10, pixel (2, 1)
        // starts at byte (10 + 2) * 3 = 36. The caller keeps x below width and y below height.
        const size_t i = (static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)) * 3;
        return {static_cast<unsigned char>(rgb[i]), static_cast<unsigned char>(rgb[i + 1]),
                static_cast<unsigned char>(rgb[i + 2])};
    }
    bool dark(int x, int y) const { return is("dark", x, y); }
    bool white(int x, int y) const { return is("white", x, y); }
    bool red(int x, int y) const { return is("red", x, y); }
    bool blue(int x, int y) const { return is("blue", x, y); }
    bool green(int x, int y) const { return is("green", x, y); }
    bool is(const std::string& colour, int x, int y) const {
        const auto [r, g, b] = at(x, y);
        if (colour == "dark") return r < 90 && g < 90 && b < 90;
        if (colour == "white") return r > 220 && g > 220 && b > 220;
        if (colour == "red") return r > 180 && g < 90 && b < 90;
        if (colour == "blue") return b > 180 && r < 90 && g < 90;
        if (colour == "green") return g > 150 && r < 90 && b < 90;
        ADD_FAILURE() << "unknown colour " << colour;
        return false;
    }
    int count(bool (Raster::*test)(int, int) const) const {
        int n = 0;
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x) n += (this->*test)(x, y);
        return n;
    }
};

// Page `page` of `pdf` at `dpi`, origin at the top-left.
inline Raster renderPdfPage(const std::string& pdf, int page, int dpi, const TempDir& scratch) {
    const std::string prefix = scratch / ("page" + std::to_string(page));
    const std::string n = std::to_string(page);
    // With -singlefile pdftoppm adds no page number to the name, so the output is exactly prefix +
    // ".png".
    run("pdftoppm -r " + std::to_string(dpi) + " -f " + n + " -l " + n + " -singlefile -png " + quoted(pdf) + " " +
        quoted(prefix));
    png_image png{};
    png.version = PNG_IMAGE_VERSION;
    Raster r;
    if (!png_image_begin_read_from_file(&png, (prefix + ".png").c_str())) {
        ADD_FAILURE() << "cannot read the rendering";
        return r;
    }
    // Set before PNG_IMAGE_SIZE, which depends on the format. The stride of 0 passed below means
    // rows without padding, as at() expects.
    png.format = PNG_FORMAT_RGB;
    r.width = static_cast<int>(png.width);
    r.height = static_cast<int>(png.height);
    r.rgb.resize(PNG_IMAGE_SIZE(png));
    png_image_finish_read(&png, nullptr, r.rgb.data(), 0, nullptr);
    return r;
}

}  // namespace tq::test
