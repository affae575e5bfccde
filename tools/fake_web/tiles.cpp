// The map-tile service: the standard slippy-map scheme "/Z/X/Y.png", each tile drawn on request as
// a 256-pixel PNG: a pale square, a faint grid, its border, and "Z/X/Y" in its corner, so that a
// picture of the map shows which tile lies where. Tiles outside the world of their zoom are 404.
#include <zlib.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "fake_web.hpp"

namespace {

constexpr int SIDE = 256;
constexpr int ZOOM_MAX = 19;

struct Rgb {
    uint8_t r, g, b;
};

// 5 x 7 glyphs of the digits and "/", one row of five bits a line, top first.
const std::array<std::array<uint8_t, 7>, 11> GLYPHS = {{
    {0x0E, 0x11, 0x13, 0x15, 0x19, 0x11, 0x0E},  // 0
    {0x04, 0x0C, 0x04, 0x04, 0x04, 0x04, 0x0E},  // 1
    {0x0E, 0x11, 0x01, 0x02, 0x04, 0x08, 0x1F},  // 2
    {0x1F, 0x02, 0x04, 0x02, 0x01, 0x11, 0x0E},  // 3
    {0x02, 0x06, 0x0A, 0x12, 0x1F, 0x02, 0x02},  // 4
    {0x1F, 0x10, 0x1E, 0x01, 0x01, 0x11, 0x0E},  // 5
    {0x06, 0x08, 0x10, 0x1E, 0x11, 0x11, 0x0E},  // 6
    {0x1F, 0x01, 0x02, 0x04, 0x08, 0x08, 0x08},  // 7
    {0x0E, 0x11, 0x11, 0x0E, 0x11, 0x11, 0x0E},  // 8
    {0x0E, 0x11, 0x11, 0x0F, 0x01, 0x02, 0x0C},  // 9
    {0x01, 0x01, 0x02, 0x04, 0x08, 0x10, 0x10},  // /
}};

class Picture {
public:
    explicit Picture(Rgb fill) : px_(SIDE * SIDE, fill) {}
    void set(int x, int y, Rgb c) {
        if (x >= 0 && x < SIDE && y >= 0 && y < SIDE) px_[static_cast<size_t>(y) * SIDE + x] = c;
    }
    // `text` of digits and "/" from (x, y), each glyph pixel drawn as a square of `scale`.
    void write(int x, int y, const std::string& text, int scale, Rgb c) {
        for (char ch : text) {
            const auto& g = GLYPHS[ch == '/' ? 10 : ch - '0'];
            for (int row = 0; row < 7; ++row)
                for (int col = 0; col < 5; ++col)
                    if (g[row] & (0x10 >> col))
                        for (int dy = 0; dy < scale; ++dy)
                            for (int dx = 0; dx < scale; ++dx) set(x + col * scale + dx, y + row * scale + dy, c);
            x += 6 * scale;
        }
    }
    // The picture as a PNG file: 8-bit RGB, one filter byte (none) per row.
    std::string png() const {
        std::string raw;
        raw.reserve(SIDE * (SIDE * 3 + 1));
        for (int y = 0; y < SIDE; ++y) {
            raw += '\0';
            for (int x = 0; x < SIDE; ++x) {
                const Rgb& c = px_[static_cast<size_t>(y) * SIDE + x];
                raw += static_cast<char>(c.r);
                raw += static_cast<char>(c.g);
                raw += static_cast<char>(c.b);
            }
        }
        uLongf size = compressBound(raw.size());
        std::string packed(size, '\0');
        compress2(reinterpret_cast<Bytef*>(packed.data()), &size, reinterpret_cast<const Bytef*>(raw.data()), raw.size(), 6);
        packed.resize(size);

        std::string out = "\x89PNG\r\n\x1a\n";
        std::string head;
        put32(head, SIDE);
        put32(head, SIDE);
        head += std::string("\x08\x02\x00\x00\x00", 5);  // depth 8, RGB, deflate, no filter choice, no interlace
        chunk(out, "IHDR", head);
        chunk(out, "IDAT", packed);
        chunk(out, "IEND", "");
        return out;
    }

private:
    static void put32(std::string& out, uint32_t v) {
        for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xFF);
    }
    static void chunk(std::string& out, const char* type, const std::string& data) {
        put32(out, static_cast<uint32_t>(data.size()));
        std::string typed = std::string(type) + data;
        out += typed;
        put32(out, static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(typed.data()), static_cast<uInt>(typed.size()))));
    }
    std::vector<Rgb> px_;
};

fake_web::Answer tile(const std::string&, const httplib::Request& req) {
    long long z = 0, x = 0, y = 0;
    try {
        z = std::stoll(req.matches[1]);
        x = std::stoll(req.matches[2]);
        y = std::stoll(req.matches[3]);
    } catch (const std::exception&) {
        return {404, "no such tile\n"};
    }
    if (z < 0 || z > ZOOM_MAX || x >= (1LL << z) || y >= (1LL << z)) return {404, "no such tile\n"};
    // Neighbours differ in shade, so that the seams between tiles show.
    const bool dark = (x + y) % 2 != 0;
    Picture p(dark ? Rgb{0xE4, 0xEC, 0xDA} : Rgb{0xEC, 0xF2, 0xE4});
    const Rgb grid{0xD2, 0xDC, 0xC8}, edge{0xB4, 0xC0, 0xAA}, ink{0x7A, 0x88, 0x70};
    for (int i = 0; i < SIDE; ++i)
        for (int k = 64; k < SIDE; k += 64) {
            p.set(k, i, grid);
            p.set(i, k, grid);
        }
    for (int i = 0; i < SIDE; ++i) {
        p.set(i, 0, edge);
        p.set(0, i, edge);
    }
    p.write(8, 8, std::to_string(z) + "/" + std::to_string(x) + "/" + std::to_string(y), 2, ink);
    return {200, p.png()};
}

const bool added = fake_web::add_service({"tiles", {{"/tiles/", "", "image/png", tile, R"(/tiles/(\d{1,9})/(\d{1,9})/(\d{1,9})\.png)"}}});

}  // namespace
