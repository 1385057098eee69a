// Resources of the plug-in bundle: the bundle whose Contents/Linux holds the code of this library
// (found by address), so a host that loads the plug-in finds its images and documents beside it.
// Code linked straight into a program (the tests) has no bundle: its images then come from the
// named images of NSImage, that is the main bundle and the folders registered with
// NSImage::addResourceFolder.
#pragma once

#include <memory>
#include <string>

class NSImage;

namespace dorvix {

// The resource's file (type: the extension without the dot), or empty when the plug-in bundle has
// none; a missing resource logs "File not found: <name>".
std::string plugInResourcePath(const std::string& name, const std::string& type);

// The resource's image, or null (logged as above). Images of type "pdf" are shipped as PNG files of
// the same name, which the drawing layer reads.
std::shared_ptr<NSImage> plugInImageResource(const std::string& name, const std::string& type);

}  // namespace dorvix
