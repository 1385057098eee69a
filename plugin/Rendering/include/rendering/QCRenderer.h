// The engine's composition renderer: one per OpenGL virtual screen (share group) and colour depth,
// with its own context sharing the host's objects and its own frame buffer, so host textures are
// readable as composition images and renders never disturb the host's context state.
#pragma once

#include "composer/QCComposition.h"
#include "gl/CGL.h"
#include "gl/Framebuffer.h"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

class ComQuenlarFxQCRenderer {
 public:
  // bitsPerChannel 8, 16 or 32. Null with the reason when the context or the composition's programs
  // cannot be made.
  static std::shared_ptr<ComQuenlarFxQCRenderer> create(CGLContextObj share, int bitsPerChannel,
                                                        std::shared_ptr<qc::QCComposition> composition,
                                                        std::string* why);
  ~ComQuenlarFxQCRenderer();

  bool setValue(const fnd::Value& value, const std::string& inputKey);
  bool hasInputKey(const std::string& key) const;
  // Renders at a composition time (seconds) into the renderer's frame buffer of that size and reads
  // the result back as float RGBA rows, bottom row first. With rgba null the frame stays in the frame
  // buffer unread (oversampling sub-frames that lead up to a sample).
  bool renderToPixels(int width, int height, double time, const fnd::Dictionary& arguments, std::vector<float>* rgba,
                      std::string* why);
  fnd::Value valueForOutputKey(const std::string& key) const;

  CGLContextObj context() const { return context_.get(); }
  int width() const { return width_; }
  int height() const { return height_; }
  // Output size in pixels times pixel aspect, as image layers see it.
  double aspectWidth() const { return width_ * aspect_; }
  void setAspect(double a) { aspect_ = a; }
  std::recursive_mutex& lock() { return mutex_; }

 private:
  ComQuenlarFxQCRenderer() = default;
  cgl::Context context_;
  std::shared_ptr<qc::QCRenderer> renderer_;
  cgl::Framebuffer framebuffer_;
  int bits_ = 8;
  int width_ = 0, height_ = 0;
  double aspect_ = 1.0;
  mutable std::recursive_mutex mutex_;
};

// Draws error lines as white text on a dark band at the top of float RGBA pixels (bottom row first).
void dorvixDrawErrorsIntoPixels(std::vector<float>& rgba, int width, int height, const std::vector<std::string>& lines);
