// OpenColorIO as a peer for LUT files: a file applied with linear interpolation (trilinear for
// cubes, linear for 1D tables), as this system applies LUTs.
#pragma once

#include <OpenColorIO/OpenColorIO.h>

#include <array>
#include <string>

class OcioLinear {
 public:
  explicit OcioLinear(const std::string& path) {
    namespace OCIO = OCIO_NAMESPACE;
    try {
      auto transform = OCIO::FileTransform::Create();
      transform->setSrc(path.c_str());
      transform->setInterpolation(OCIO::INTERP_LINEAR);
      cpu_ = OCIO::Config::CreateRaw()->getProcessor(transform)->getDefaultCPUProcessor();
    } catch (const std::exception& e) {
      error_ = e.what();
    }
  }
  bool ok() const { return bool(cpu_); }
  const std::string& error() const { return error_; }
  std::array<float, 3> apply(float r, float g, float b) const {
    float p[3] = {r, g, b};
    cpu_->applyRGB(p);
    return {p[0], p[1], p[2]};
  }

 private:
  OCIO_NAMESPACE::ConstCPUProcessorRcPtr cpu_;
  std::string error_;
};
