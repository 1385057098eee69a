// Image textures: images of the plug-in's bundle drawn into the current OpenGL context.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "coreimage/CoreImage.h"
#include "gl/CGL.h"

// A texture made from an image file of the plug-in's bundle (handle images of on-screen controls and
// the paint canvas), drawn as a quad in immediate mode in the current OpenGL context.
class ComQuenlarFxImageTexture {
public:
    // The bundle resource of that name and type: "File not found: %@" or "Could not init Texture: %@"
    // are logged and none answered when it cannot be had.
    static std::shared_ptr<ComQuenlarFxImageTexture> imageTextureFromImageName(const std::string& name,
                                                                                 const std::string& extension);
    static std::shared_ptr<ComQuenlarFxImageTexture> initWithImagePath(const std::string& path);
    // RGBA or RGB bytes, rows bottom first; bytesPerRow ≥ width × samples.
    static std::shared_ptr<ComQuenlarFxImageTexture> initWithBitmap(std::vector<std::uint8_t> bitmap, int width,
                                                                       int height, int samplesPerPixel,
                                                                       std::size_t bytesPerRow, bool planar = false);
    ~ComQuenlarFxImageTexture();

    void setColorSpace(CGColorSpaceRef cs);
    void setFlipped(bool on) { flipped_ = on; }
    bool flipped() const { return flipped_; }
    CGSize size();

    void drawAtPoint(CGPoint p);
    void drawWithBounds(CGRect r);
    // Texture coordinates (x, y), (x, y + h), (x + w, y + h), (x + w, y) onto the vertices in order;
    // y and y + h swapped when flipped.
    void drawFromRect(CGRect from, const CGPoint to[4]);
    // The image as premultiplied RGBA bytes, bottom row first (cached); empty when it cannot be had.
    const std::vector<std::uint8_t>& getBitmap();
    // A rectangle texture of the bitmap in the current context; 0 without a bitmap.
    GLuint createTexture();
    GLuint textureName() const { return name_; }

private:
    ComQuenlarFxImageTexture() = default;
    std::mutex lock_;
    CGLContextObj context_ = nullptr;
    std::string path_;
    std::vector<std::uint8_t> bitmap_;
    int width_ = 0, height_ = 0, samples_ = 4;
    std::size_t bytesPerRow_ = 0;
    bool planar_ = false;
    GLuint name_ = 0;
    CGColorSpaceRef colorSpace_;
    CGRect textureBounds_ = CGRectZero;
    CGSize size_{0, 0};
    bool flipped_ = false;
};
using ImageTexturePtr = std::shared_ptr<ComQuenlarFxImageTexture>;
