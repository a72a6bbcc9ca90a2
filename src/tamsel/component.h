// Components: pieces of a page that render themselves into a Writer, in
// source order, with every value passed through the writer of its place
// (write.h). A component builds no tree and keeps no state beyond the view
// values it captured when it was made.
//
//   tamsel::ComponentFunc hello = [name](const base::Context&, Writer& w) {
//     return Markup(w).Raw("<p>").Text(name).Raw("</p>").Done();
//   };
//   StringWriter out;
//   base::Status st = tamsel::Render(&ctx, &out, &hello);
//
// The first failing write ends a component; what was written before stays in
// the writer, so callers that need all or nothing render into a buffer.
// Components are immutable once made and may be rendered from any thread.
#ifndef SKELMIR_TAMSEL_COMPONENT_H_
#define SKELMIR_TAMSEL_COMPONENT_H_

#include <functional>

#include "base/context.h"
#include "base/error.h"
#include "tamsel/write.h"

namespace skelmir::tamsel {

class Component {
 public:
  virtual ~Component() = default;
  // Null `ctx` or `w` is refused (see ComponentFunc and Render).
  virtual base::Status Render(const base::Context* ctx, Writer* w) const = 0;
};

// A function that is a component. Render refuses an empty function
// (ErrNilComponent), then a null context (ErrNilContext), then a null
// writer (ErrNilWriter), before calling it.
class ComponentFunc : public Component {
 public:
  using Fn = std::function<base::Status(const base::Context&, Writer&)>;
  ComponentFunc() = default;
  ComponentFunc(Fn fn) : fn_(std::move(fn)) {}
  base::Status Render(const base::Context* ctx, Writer* w) const override;
  explicit operator bool() const { return static_cast<bool>(fn_); }

 private:
  Fn fn_;
};

// Renders `c` into `w` under `ctx`: a null context gives ErrNilContext, then
// a null writer ErrNilWriter, then a null component ErrNilComponent;
// otherwise the component's own result.
base::Status Render(const base::Context* ctx, Writer* w, const Component* c);

// Writes a sequence of pieces and stops at the first failure: after an
// error every later call writes nothing, and Done returns that error.
class Markup {
 public:
  Markup(const base::Context& ctx, Writer& w) : ctx_(&ctx), w_(&w) {}
  Markup& Raw(std::string_view markup);
  Markup& Text(const Value& v);
  Markup& RCDATA(const Value& v);
  Markup& Attr(const Value& v);
  Markup& URL(const Value& v);
  Markup& Child(const Component& c);
  base::Status Done() const { return status_; }

 private:
  const base::Context* ctx_;
  Writer* w_;
  base::Status status_;
};

}  // namespace skelmir::tamsel

#endif  // SKELMIR_TAMSEL_COMPONENT_H_
