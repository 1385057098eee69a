// The host side of texture mattes for the GPU suite: a headless OpenGL context made current for a test's
// scope, and 2-D textures of that context that read themselves back as grey 8-bit images.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <gl/CGL.h>

#include "GPU/Common/HostLayers.h"

namespace gputest {

class GLScope {
public:
    GLScope() : m_context(cgl::Context::create(8, 0, nullptr, &m_error)), m_scope(m_context.get()) {}
    bool ok() const { return m_context && m_scope.ok(); }
    const std::string& error() const { return m_error; }

private:
    std::string m_error;
    cgl::Context m_context;
    cgl::ContextScope m_scope;
};

class GLTexture : public ZR::Texture {
public:
    // pixels: rows of width pixels without padding, in the given format and type.
    GLTexture(int width, int height, GLenum internalFormat, GLenum format, GLenum type, const void* pixels)
        : m_width(width), m_height(height), m_internalFormat(internalFormat)
    {
        glGenTextures(1, &m_name);
        glBindTexture(GL_TEXTURE_2D, m_name);
        glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
        glTexImage2D(GL_TEXTURE_2D, 0, GLint(internalFormat), width, height, 0, format, type, pixels);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
        glBindTexture(GL_TEXTURE_2D, 0);
    }
    ~GLTexture() override { glDeleteTextures(1, &m_name); }

    uint32_t name() const override { return m_name; }
    bool readInto(Gan_Image& image) const override
    {
        ++reads;
        if (failReads || image.format != GAN_GREY_LEVEL_IMAGE || image.type != GAN_UCHAR ||
            image.width != unsigned(m_width) || image.height != unsigned(m_height))
            return false;
        while (glGetError() != GL_NO_ERROR) {
        }
        glBindTexture(GL_TEXTURE_2D, m_name);
        glPixelStorei(GL_PACK_ALIGNMENT, 1);
        glPixelStorei(GL_PACK_ROW_LENGTH, GLint(image.stride));
        glGetTexImage(GL_TEXTURE_2D, 0, GL_RED, GL_UNSIGNED_BYTE, image.pix_data_ptr);
        glPixelStorei(GL_PACK_ROW_LENGTH, 0);
        glBindTexture(GL_TEXTURE_2D, 0);
        return glGetError() == GL_NO_ERROR;
    }
    QSize size() const override { return {m_width, m_height}; }
    uint32_t internalFormat() const override { return m_internalFormat; }

    mutable int reads = 0;
    bool failReads = false;

private:
    GLuint m_name = 0;
    int m_width, m_height;
    GLenum m_internalFormat;
};

}  // namespace gputest
