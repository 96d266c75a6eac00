// RGB pictures for the PNG outputs of the tools: copying, enlarging and
// labelling them with a built-in 5x7 bitmap font (upper case, digits and
// a little punctuation; lower case is drawn as upper case).
#ifndef KESTROVA_TOOLS_IMAGE_H
#define KESTROVA_TOOLS_IMAGE_H

#include <cstdint>
#include <string>
#include <vector>

namespace kestrova::tools {

struct Rgb {
    uint8_t r, g, b;
};

struct RgbImage {
    int width = 0, height = 0;
    std::vector<uint8_t> pixels;  // rows of width * 3 bytes, no gaps

    RgbImage() = default;
    RgbImage(int w, int h, Rgb fill);
    uint8_t *At(int x, int y) { return &pixels[(size_t(y) * size_t(width) + size_t(x)) * 3]; }
    const uint8_t *At(int x, int y) const { return &pixels[(size_t(y) * size_t(width) + size_t(x)) * 3]; }
};

// Copies `from` with its top left corner at (x, y), clipped to `to`.
void Blit(RgbImage &to, const RgbImage &from, int x, int y);
// The rectangle (x, y, w, h) of `from`, each pixel enlarged to zoom x zoom.
RgbImage CropZoom(const RgbImage &from, int x, int y, int w, int h, int zoom);
// Text with its top left corner at (x, y); each font pixel becomes scale x scale.
void DrawText(RgbImage &to, int x, int y, const std::string &text, int scale, Rgb colour);
// Width and height in pixels of the text drawn at that scale.
int TextWidth(const std::string &text, int scale);
int TextHeight(int scale);

}  // namespace kestrova::tools

#endif
