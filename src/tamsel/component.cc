/*
 * Runs components after refusing absent arguments, and chains the writers of write.h behind one
 * status that keeps the first error. The free Render checks its pointers and then calls the
 * component's own Render. Markup::Child goes back through the free Render, so a nested component
 * gets the same context and writer as its parent.
 */
#include "tamsel/component.h"

namespace skelmir::tamsel {

base::Status ComponentFunc::Render(const base::Context* ctx, Writer* w) const {
  if (!fn_) return base::Fail(ErrNilComponent);
  if (ctx == nullptr) return base::Fail(ErrNilContext);
  if (w == nullptr) return base::Fail(ErrNilWriter);
  return fn_(*ctx, *w);
}

base::Status Render(const base::Context* ctx, Writer* w, const Component* c) {
  if (ctx == nullptr) return base::Fail(ErrNilContext);
  if (w == nullptr) return base::Fail(ErrNilWriter);
  if (c == nullptr) return base::Fail(ErrNilComponent);
  return c->Render(ctx, w);
}

Markup& Markup::Raw(std::string_view markup) {
  // status_ tests true until a write fails, so the first error is kept and later pieces never
  // reach the sink.
  if (status_) status_ = WriteString(w_, markup);
  return *this;
}

Markup& Markup::Text(const Value& v) {
  if (status_) status_ = WriteText(w_, v);
  return *this;
}

Markup& Markup::RCDATA(const Value& v) {
  if (status_) status_ = WriteRCDATA(w_, v);
  return *this;
}

Markup& Markup::Attr(const Value& v) {
  if (status_) status_ = WriteAttr(w_, v);
  return *this;
}

Markup& Markup::URL(const Value& v) {
  if (status_) status_ = WriteURL(w_, v);
  return *this;
}

Markup& Markup::Child(const Component& c) {
  if (status_) status_ = tamsel::Render(ctx_, w_, &c);
  return *this;
}

}  // namespace skelmir::tamsel
