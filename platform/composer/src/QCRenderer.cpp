/*
 * Compiles a composition's fragment programs and draws them as full-viewport quads into the
 * framebuffer the caller has bound. create() loads the defaults and builds the programs;
 * setValue() converts incoming values to the form a port stores; renderAtTime() uploads what
 * changed, draws the main program, runs one offscreen pass per output program and gathers the
 * outputs. Values, textures, dirty flags and uniform locations sit in vectors parallel to the
 * composition's inputs, so one index serves them all. A recursive mutex guards values and outputs,
 * and GL work runs inside a ContextScope.
 */
#include "composer/QCComposition.h"

#include "gl/Framebuffer.h"

#include <array>
#include <cmath>

namespace qc {

namespace {

fnd::Error makeError(std::int64_t code, const std::string& text) {
  return fnd::Error::make(QCErrorDomain, code, text);
}

// Elements beyond the array's size keep what the caller put in *out, which is how a three-part
// colour gets its alpha of 1. On failure *out may be partly written. maxCount must not exceed 4,
// the size of *out.
bool numberArray(const fnd::Value& v, size_t minCount, size_t maxCount, std::array<double, 4>* out) {
  const fnd::Array* a = v.array();
  if (!a || a->size() < minCount || a->size() > maxCount) return false;
  for (size_t i = 0; i < a->size(); ++i) {
    if (!(*a)[i].isNumber()) return false;
    (*out)[i] = (*a)[i].doubleValue();
  }
  return true;
}

// The value as the port keeps it, or nothing when the port cannot take it.
std::optional<fnd::Value> normalise(PortType type, const fnd::Value& v) {
  // Storing one form per type lets setInput compare values directly and lets draw read them
  // without checking types again. A null is accepted only for images, structures and cubes, where
  // it means "nothing set".
  switch (type) {
    case PortType::Number:
      if (v.isNumber()) return fnd::Value(v.doubleValue());
      return std::nullopt;
    case PortType::Index:
      if (v.isNumber()) return fnd::Value(v.integerValue());
      return std::nullopt;
    case PortType::Boolean:
      if (v.isNumber()) return fnd::Value(v.boolValue());
      return std::nullopt;
    case PortType::Color: {
      std::array<double, 4> c{0, 0, 0, 1};
      // [1, 0.5, 0] becomes [1, 0.5, 0, 1]. If the array form fails, a dictionary with red, green
      // and blue is tried, and it overwrites all four parts, including any that numberArray had
      // already written.
      if (!numberArray(v, 3, 4, &c)) {
        if (!v.isDictionary() || !v["red"].isNumber() || !v["green"].isNumber() || !v["blue"].isNumber())
          return std::nullopt;
        c = {v["red"].doubleValue(), v["green"].doubleValue(), v["blue"].doubleValue(), v["alpha"].doubleValue(1)};
      }
      return fnd::Value(fnd::array({c[0], c[1], c[2], c[3]}));
    }
    case PortType::Point: {
      std::array<double, 4> p{0, 0, 0, 0};
      if (!numberArray(v, 2, 2, &p)) {
        if (!v.isDictionary() || !v["x"].isNumber() || !v["y"].isNumber()) return std::nullopt;
        p = {v["x"].doubleValue(), v["y"].doubleValue(), 0, 0};
      }
      return fnd::Value(fnd::array({p[0], p[1]}));
    }
    case PortType::String:
      if (v.isString()) return v;
      return std::nullopt;
    case PortType::Image:
      if (v.isNull() || v.objectAs<QCImage>()) return v;
      return std::nullopt;
    case PortType::Structure:
      return v;
    case PortType::Cube: {
      if (v.isNull()) return v;
      const fnd::Data* d = v.data();
      // A cube entry is four 32-bit floats, 16 bytes, so any other remainder cannot be a whole
      // number of entries.
      if (!d || d->size() % 16) return std::nullopt;
      // The edge is derived from the size and then checked by cubing it again. 128 bytes hold 8
      // entries, giving n = 2, and 2 * 2 * 2 * 16 = 128 passes. 160 bytes hold 10 entries, which
      // also round to 2, but 128 differs from 160 and the data is refused.
      const auto n = static_cast<std::int64_t>(std::llround(std::cbrt(double(d->size() / 16))));
      if (n < 2 || std::int64_t(d->size()) != n * n * n * 16) return std::nullopt;
      return v;
    }
  }
  return std::nullopt;
}

// Strings and structures have no uniform form and give null; build leaves them out of the header
// and draw skips them.
const char* uniformType(PortType t) {
  switch (t) {
    case PortType::Number: return "float";
    case PortType::Index: return "int";
    case PortType::Boolean: return "bool";
    case PortType::Color: return "vec4";
    case PortType::Point: return "vec2";
    case PortType::Image: return "sampler2D";
    case PortType::Cube: return "sampler3D";
    default: return nullptr;
  }
}

// From GLSL 1.50 on, a version line without a profile means core, which lacks the gl_Vertex that
// the generated vertex shader reads. So 120 gives "#version 120" and 150 gives "#version 150
// compatibility".
std::string versionLine(int version) {
  return "#version " + std::to_string(version) + (version >= 150 ? " compatibility\n" : "\n");
}

// Returns 0 on failure with the compiler's message in *log, and the failed shader is already
// deleted. On success the caller owns the shader.
GLuint compile(GLenum kind, const std::string& source, std::string* log) {
  GLuint shader = glCreateShader(kind);
  const char* text = source.c_str();
  glShaderSource(shader, 1, &text, nullptr);
  glCompileShader(shader);
  GLint ok = 0;
  glGetShaderiv(shader, GL_COMPILE_STATUS, &ok);
  if (!ok) {
    GLint length = 0;
    glGetShaderiv(shader, GL_INFO_LOG_LENGTH, &length);
    // A driver may report a log length of 0; at least one byte keeps the buffer a valid C string.
    std::string text(static_cast<size_t>(std::max(length, 1)), '\0');
    glGetShaderInfoLog(shader, length, nullptr, text.data());
    *log = text.c_str();
    glDeleteShader(shader);
    return 0;
  }
  return shader;
}

}  // namespace

// The vectors have one slot per input port, also for ports without a uniform. A location of -1
// means the linked program has no such active uniform, and draw then skips the upload.
struct QCRenderer::Program {
  std::string name;  // "fragment" or the output key
  GLuint program = 0;
  GLint time = -1, size = -1;
  std::vector<GLint> value, imageSize, imagePresent;  // per input port
};

std::shared_ptr<QCRenderer> QCRenderer::create(CGLContextObj context, CGLPixelFormatObj pixelFormat,
                                               const std::string& colorSpace,
                                               std::shared_ptr<QCComposition> composition, fnd::Error* error) {
  if (!context) {
    if (error) *error = makeError(QCErrorNoContext, "no OpenGL context for the renderer");
    return nullptr;
  }
  if (!composition) {
    if (error) *error = makeError(QCErrorCompositionInvalid, "no composition for the renderer");
    return nullptr;
  }
  std::shared_ptr<QCRenderer> r(new QCRenderer);
  // Retained here and released in the destructor, so the context outlives the caller's own
  // reference.
  r->context_ = CGLRetainContext(context);
  r->pixelFormat_ = CGLRetainPixelFormat(pixelFormat ? pixelFormat : CGLGetPixelFormat(context));
  r->colorSpace_ = colorSpace;
  r->composition_ = std::move(composition);
  const auto& inputs = r->composition_->inputs();
  r->values_.resize(inputs.size());
  r->inputTextures_.assign(inputs.size(), 0);
  r->inputDirty_.assign(inputs.size(), true);
  // A null default is skipped, as is one its port type cannot take; the slot then stays at the
  // empty value, without an error.
  for (size_t i = 0; i < inputs.size(); ++i)
    if (auto v = normalise(inputs[i].type, inputs[i].defaultValue); v && !inputs[i].defaultValue.isNull())
      r->values_[i] = *v;
  // On failure the last reference goes away here, and the destructor deletes the programs that had
  // already linked.
  if (!r->build(error)) return nullptr;
  return r;
}

QCRenderer::~QCRenderer() {
  if (!context_) return;
  {
    // GL names can be deleted only while their context is current. The inner block ends the scope
    // before the context is released below.
    cgl::ContextScope scope(context_);
    if (scope.ok()) {
      for (auto& p : programs_)
        if (p->program) glDeleteProgram(p->program);
      for (GLuint t : inputTextures_)
        if (t) glDeleteTextures(1, &t);
    }
  }
  CGLReleasePixelFormat(pixelFormat_);
  CGLReleaseContext(context_);
}

bool QCRenderer::build(fnd::Error* error) {
  cgl::ContextScope scope(context_);
  if (!scope.ok()) {
    if (error) *error = makeError(QCErrorNoContext, "the renderer's OpenGL context is current on another thread");
    return false;
  }
  const int version = composition_->glslVersion();
  const auto& inputs = composition_->inputs();
  // The version line has to come first in the source. The qc_ names are shared by every program
  // and cannot clash with a port key, since the parser refuses that prefix.
  std::string header = versionLine(version) + "varying vec2 qc_texCoord;\nuniform float qc_time;\nuniform vec2 qc_size;\n";
  for (const QCPort& p : inputs) {
    const char* type = uniformType(p.type);
    if (!type) continue;
    // An image port "photo" yields the sampler photo plus photo_size and photo_present, so a
    // program can tell a missing image from a black one. A cube's size is a single int because its
    // edges are equal.
    header += std::string("uniform ") + type + " " + p.key + ";\n";
    if (p.type == PortType::Image)
      header += "uniform vec2 " + p.key + "_size;\nuniform bool " + p.key + "_present;\n";
    if (p.type == PortType::Cube)
      header += "uniform int " + p.key + "_size;\nuniform bool " + p.key + "_present;\n";
  }
  // Restarts line numbering, so compile messages refer to lines of the composition's own program
  // and not to the generated header.
  header += "#line 1\n";
  const std::string vertex = versionLine(version) +
                             "varying vec2 qc_texCoord;\n"
                             "void main() { qc_texCoord = gl_Vertex.xy * 0.5 + 0.5; gl_Position = gl_Vertex; }\n";

  // The main program must stay first: renderAtTime draws programs_[0] into the caller's
  // framebuffer and treats the rest as image outputs named by their key.
  std::vector<std::pair<std::string, std::string>> sources = {{"fragment", composition_->fragment()}};
  for (const QCPort& out : composition_->outputs())
    if (out.type == PortType::Image && !out.fragment.empty()) sources.emplace_back(out.key, out.fragment);

  for (const auto& [name, body] : sources) {
    std::string log;
    GLuint vs = compile(GL_VERTEX_SHADER, vertex, &log);
    // The fragment shader is not tried when the vertex shader failed, so log still holds the first
    // message.
    GLuint fs = vs ? compile(GL_FRAGMENT_SHADER, header + body, &log) : 0;
    if (!vs || !fs) {
      if (vs) glDeleteShader(vs);
      if (error)
        *error = makeError(QCErrorCompileFailed, "composition '" + composition_->name() + "': program '" + name +
                                                     "' does not compile: " + log);
      return false;
    }
    auto program = std::make_unique<Program>();
    program->name = name;
    program->program = glCreateProgram();
    glAttachShader(program->program, vs);
    glAttachShader(program->program, fs);
    glLinkProgram(program->program);
    // While attached, a shader is only marked for deletion and goes away together with its
    // program, so no separate handle has to be kept.
    glDeleteShader(vs);
    glDeleteShader(fs);
    GLint linked = 0;
    glGetProgramiv(program->program, GL_LINK_STATUS, &linked);
    if (!linked) {
      GLint length = 0;
      glGetProgramiv(program->program, GL_INFO_LOG_LENGTH, &length);
      std::string text(static_cast<size_t>(std::max(length, 1)), '\0');
      glGetProgramInfoLog(program->program, length, nullptr, text.data());
      glDeleteProgram(program->program);
      if (error)
        *error = makeError(QCErrorCompileFailed, "composition '" + composition_->name() + "': program '" + name +
                                                     "' does not link: " + text.c_str());
      return false;
    }
    program->time = glGetUniformLocation(program->program, "qc_time");
    program->size = glGetUniformLocation(program->program, "qc_size");
    for (const QCPort& p : inputs) {
      // Each vector gets a push for each input, whatever its type, because draw indexes them by
      // input number. Skipping one would shift all later ports.
      program->value.push_back(uniformType(p.type) ? glGetUniformLocation(program->program, p.key.c_str()) : -1);
      program->imageSize.push_back(glGetUniformLocation(program->program, (p.key + "_size").c_str()));
      program->imagePresent.push_back(glGetUniformLocation(program->program, (p.key + "_present").c_str()));
    }
    programs_.push_back(std::move(program));
  }
  return true;
}

bool QCRenderer::setValue(const fnd::Value& value, const std::string& inputKey) {
  std::lock_guard<std::recursive_mutex> g(mutex_);
  const auto& inputs = composition_->inputs();
  for (size_t i = 0; i < inputs.size(); ++i) {
    if (inputs[i].key != inputKey) continue;
    auto v = normalise(inputs[i].type, value);
    // A refused value leaves the stored one, and the inputs that follow it, unchanged.
    if (!v) return false;
    setInput(i, std::move(*v));
    // Inputs that follow an entry of this structure.
    const std::string prefix = inputKey + ".";
    // With inputKey "face", an input whose member is "face.box.x" matches the prefix "face.". The
    // dot in the prefix keeps "face2.x" from matching.
    for (size_t j = 0; j < inputs.size(); ++j) {
      if (inputs[j].member.compare(0, prefix.size(), prefix) != 0) continue;
      const fnd::Value* entry = &values_[i];
      std::string path = inputs[j].member.substr(prefix.size());
      // Walks one dictionary level per round: "box.x" gives the part "box" and leaves "x", then
      // gives "x" and leaves nothing, so entry ends on the value. A missing key or a level that is
      // not a dictionary makes entry null and ends the walk.
      while (entry && !path.empty()) {
        const size_t dot = path.find('.');
        const std::string part = path.substr(0, dot);
        entry = entry->isDictionary() && entry->contains(part) ? &(*entry)[part] : nullptr;
        path = dot == std::string::npos ? std::string() : path.substr(dot + 1);
      }
      std::optional<fnd::Value> follow = entry ? normalise(inputs[j].type, *entry) : std::nullopt;
      // A missing or unsuitable entry sends the input back to its default, so it does not keep a
      // value from the previous structure. If the default does not fit either, the input is
      // emptied.
      if (!follow) follow = normalise(inputs[j].type, inputs[j].defaultValue);
      setInput(j, follow ? std::move(*follow) : fnd::Value());
    }
    return true;
  }
  return false;
}

// Unchanged values keep their uploaded textures (a cube re-sent every frame is uploaded once).
void QCRenderer::setInput(size_t index, fnd::Value v) {
  // Images are marked dirty even when they compare equal, so setting an image again always leads
  // to a new upload.
  if (values_[index] == v && !v.objectAs<QCImage>()) return;
  values_[index] = std::move(v);
  inputDirty_[index] = true;
}

fnd::Value QCRenderer::valueForInputKey(const std::string& key) const {
  std::lock_guard<std::recursive_mutex> g(mutex_);
  const auto& inputs = composition_->inputs();
  for (size_t i = 0; i < inputs.size(); ++i)
    if (inputs[i].key == key) return values_[i];
  return fnd::Value();
}

fnd::Value QCRenderer::valueForOutputKey(const std::string& key) const {
  std::lock_guard<std::recursive_mutex> g(mutex_);
  auto it = outputs_.find(key);
  return it == outputs_.end() ? fnd::Value() : it->second;
}

// An owned 2-D float copy of an image input, so programs sample every image the same way whatever
// its source (pixels, a 2-D or a rectangle texture).
GLuint QCRenderer::textureForInput(size_t index) {
  auto image = values_[index].objectAs<QCImage>();
  if (!image) return 0;
  GLuint& tex = inputTextures_[index];
  // A texture-backed image is copied again on each use, because its contents can change under the
  // same name without a call to setValue. Pixel images are uploaded only when dirty.
  const bool refresh = inputDirty_[index] || image->isTexture();
  if (tex && !refresh) return tex;
  if (!tex) glGenTextures(1, &tex);
  glBindTexture(GL_TEXTURE_2D, tex);
  // GL's default minification filter expects mipmaps; with only level 0 defined the texture would
  // be incomplete and could not be sampled properly.
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  if (!image->isTexture()) {
    // Rows are tightly packed floats: a row length of 0 means "same as the width", and float rows
    // always meet an alignment of 4.
    glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA32F, image->width(), image->height(), 0, GL_RGBA, GL_FLOAT,
                 image->pixels().data());
  } else {
    // Null data only allocates storage; the blit below fills it.
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA32F, image->width(), image->height(), 0, GL_RGBA, GL_FLOAT, nullptr);
    // The copy runs in the middle of a draw that already has its target bound, so both bindings
    // are saved and put back. Otherwise the quad would land in the wrong framebuffer.
    GLint drawFb = 0, readFb = 0;
    glGetIntegerv(GL_DRAW_FRAMEBUFFER_BINDING, &drawFb);
    glGetIntegerv(GL_READ_FRAMEBUFFER_BINDING, &readFb);
    GLuint fbs[2];
    glGenFramebuffers(2, fbs);
    glBindFramebuffer(GL_READ_FRAMEBUFFER, fbs[0]);
    glFramebufferTexture2D(GL_READ_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, image->textureTarget(), image->textureName(), 0);
    glBindFramebuffer(GL_DRAW_FRAMEBUFFER, fbs[1]);
    glFramebufferTexture2D(GL_DRAW_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, tex, 0);
    // Source and destination rectangles are equal, so this is a one-to-one copy with no scaling.
    // Blits obey the scissor test, which renderAtTime has switched off by now.
    glBlitFramebuffer(0, 0, image->width(), image->height(), 0, 0, image->width(), image->height(),
                      GL_COLOR_BUFFER_BIT, GL_NEAREST);
    glBindFramebuffer(GL_READ_FRAMEBUFFER, static_cast<GLuint>(readFb));
    glBindFramebuffer(GL_DRAW_FRAMEBUFFER, static_cast<GLuint>(drawFb));
    glDeleteFramebuffers(2, fbs);
  }
  inputDirty_[index] = false;
  return tex;
}

// n must be the edge that matches the stored data, since the upload reads n * n * n * 16 bytes
// from it. An unchanged cube returns its existing texture at once.
GLuint QCRenderer::cubeTextureForInput(size_t index, int n) {
  GLuint& tex = inputTextures_[index];
  if (tex && !inputDirty_[index]) return tex;
  if (!tex) glGenTextures(1, &tex);
  glBindTexture(GL_TEXTURE_3D, tex);
  // Nearest filtering hands the program exact table entries; blending between neighbours is left
  // to the shader, which gets the edge length through the size uniform.
  glTexParameteri(GL_TEXTURE_3D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
  glTexParameteri(GL_TEXTURE_3D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
  for (GLenum wrap : {GL_TEXTURE_WRAP_S, GL_TEXTURE_WRAP_T, GL_TEXTURE_WRAP_R})
    glTexParameteri(GL_TEXTURE_3D, wrap, GL_CLAMP_TO_EDGE);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
  glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
  glTexImage3D(GL_TEXTURE_3D, 0, GL_RGBA32F, n, n, n, 0, GL_RGBA, GL_FLOAT, values_[index].data()->data());
  inputDirty_[index] = false;
  return tex;
}

// Needs the context current and the target framebuffer and viewport already set. Uniform values
// belong to a program, so all of them are sent again for each one.
bool QCRenderer::draw(Program& program, double time, int width, int height) {
  const auto& inputs = composition_->inputs();
  glUseProgram(program.program);
  if (program.time >= 0) glUniform1f(program.time, static_cast<float>(time));
  if (program.size >= 0) glUniform2f(program.size, static_cast<float>(width), static_cast<float>(height));
  // Each image or cube takes its own unit, even when it is empty. GL refuses to draw when samplers
  // of different types share a unit, so a 2-D and a 3-D sampler must not both stay at 0.
  GLint unit = 0;
  for (size_t i = 0; i < inputs.size(); ++i) {
    const GLint loc = program.value[i];
    const fnd::Value& v = values_[i];
    switch (inputs[i].type) {
      case PortType::Number: if (loc >= 0) glUniform1f(loc, v.floatValue()); break;
      case PortType::Index: if (loc >= 0) glUniform1i(loc, v.intValue()); break;
      case PortType::Boolean: if (loc >= 0) glUniform1i(loc, v.boolValue() ? 1 : 0); break;
      case PortType::Color:
        if (loc >= 0)
          glUniform4f(loc, v.at(0).floatValue(), v.at(1).floatValue(), v.at(2).floatValue(), v.at(3).floatValue(1));
        break;
      case PortType::Point: if (loc >= 0) glUniform2f(loc, v.at(0).floatValue(), v.at(1).floatValue()); break;
      case PortType::Cube: {
        const fnd::Data* d = v.data();
        const int n = d ? int(std::llround(std::cbrt(double(d->size() / 16)))) : 0;
        // The unit has to be selected first, because cubeTextureForInput binds to the active unit
        // when it uploads. The same order holds for images below.
        glActiveTexture(GL_TEXTURE0 + unit);
        glBindTexture(GL_TEXTURE_3D, d ? cubeTextureForInput(i, n) : 0);
        if (loc >= 0) glUniform1i(loc, unit);
        if (program.imageSize[i] >= 0) glUniform1i(program.imageSize[i], n);
        if (program.imagePresent[i] >= 0) glUniform1i(program.imagePresent[i], d ? 1 : 0);
        ++unit;
        break;
      }
      case PortType::Image: {
        auto image = v.objectAs<QCImage>();
        glActiveTexture(GL_TEXTURE0 + unit);
        glBindTexture(GL_TEXTURE_2D, image ? textureForInput(i) : 0);
        if (loc >= 0) glUniform1i(loc, unit);
        if (program.imageSize[i] >= 0)
          glUniform2f(program.imageSize[i], image ? float(image->width()) : 0.f, image ? float(image->height()) : 0.f);
        if (program.imagePresent[i] >= 0) glUniform1i(program.imagePresent[i], image ? 1 : 0);
        ++unit;
        break;
      }
      default: break;
    }
  }
  // The corners are already in clip space and cover the whole viewport; the vertex shader maps -1
  // to 0 and 1 to 1 for qc_texCoord.
  glBegin(GL_QUADS);
  glVertex2f(-1, -1);
  glVertex2f(1, -1);
  glVertex2f(1, 1);
  glVertex2f(-1, 1);
  glEnd();
  return true;
}

bool QCRenderer::renderAtTime(double time, const fnd::Dictionary& arguments) {
  std::lock_guard<std::recursive_mutex> g(mutex_);
  lastError_ = fnd::Error();
  if (!(time >= 0)) time = 0;  // also catches NaN
  cgl::ContextScope scope(context_);
  if (!scope.ok()) {
    lastError_ = makeError(QCErrorNoContext, "the renderer's OpenGL context is current on another thread");
    return false;
  }
  // Errors left over from the caller's GL calls are discarded, so the check at the end does not
  // blame this render for them.
  while (glGetError() != GL_NO_ERROR) {
  }
  GLint drawFb = 0;
  glGetIntegerv(GL_DRAW_FRAMEBUFFER_BINDING, &drawFb);
  // Rendering needs a framebuffer object; the default framebuffer, number 0, is refused. This
  // return and the one above leave the outputs of the previous render in place.
  if (drawFb == 0 || glCheckFramebufferStatus(GL_DRAW_FRAMEBUFFER) != GL_FRAMEBUFFER_COMPLETE) {
    lastError_ = makeError(QCErrorRenderFailed, "no complete frame buffer is bound to render into");
    return false;
  }
  arguments_ = arguments;
  GLint viewport[4] = {0, 0, 0, 0};
  glGetIntegerv(GL_VIEWPORT, viewport);
  // The attribute stack covers neither the current program nor framebuffer bindings, so these are
  // saved and restored by hand.
  GLint previousProgram = 0;
  glGetIntegerv(GL_CURRENT_PROGRAM, &previousProgram);
  glPushAttrib(GL_ALL_ATTRIB_BITS);
  glDisable(GL_BLEND);
  glDisable(GL_DEPTH_TEST);
  glDisable(GL_SCISSOR_TEST);
  glDisable(GL_CULL_FACE);

  draw(*programs_[0], time, viewport[2], viewport[3]);

  fnd::Dictionary outputs;
  for (size_t i = 1; i < programs_.size(); ++i) {
    Program& p = *programs_[i];
    cgl::Framebuffer offscreen;
    // If the viewport is empty or the float framebuffer cannot be made, this output is left out,
    // and valueForOutputKey then gives an empty value for it.
    if (viewport[2] > 0 && viewport[3] > 0 && offscreen.create(viewport[2], viewport[3], GL_RGBA32F)) {
      offscreen.bind();
      draw(p, time, viewport[2], viewport[3]);
      outputs[p.name] = fnd::Value(QCImage::withPixels(viewport[2], viewport[3], offscreen.readRGBAFloat()));
    }
    // The pass leaves its own framebuffer bound, so the caller's target and viewport are put back
    // before offscreen goes out of scope.
    glBindFramebuffer(GL_FRAMEBUFFER, static_cast<GLuint>(drawFb));
    glViewport(viewport[0], viewport[1], viewport[2], viewport[3]);
  }
  glPopAttrib();
  glUseProgram(static_cast<GLuint>(previousProgram));

  // valueForInputKey takes the mutex already held here, which works only because it is recursive.
  // Echoes are written last, so an output with both a source and a fragment ends up with the
  // source's value.
  for (const QCPort& out : composition_->outputs())
    if (!out.source.empty()) outputs[out.key] = valueForInputKey(out.source);
  outputs_ = std::move(outputs);

  // The new outputs are already stored at this point, so after a GL error they can still be read
  // although the call returns false.
  GLenum glError = glGetError();
  if (glError != GL_NO_ERROR) {
    lastError_ = makeError(QCErrorRenderFailed, "OpenGL error " + std::to_string(glError) + " while rendering");
    return false;
  }
  return true;
}

}  // namespace qc
