// Reading a syntax tree from its JSON form.
#include "base/json_reader.h"
#include "query/ast.h"

namespace skelmir::query {
namespace {

using base::JsonValue;
using base::Status;

// The caller's rules are passed on, which is how strict mode reaches members inside a filter.
Status ReadFilter(const JsonValue& v, const base::JsonObjectRules& rules, Filter* f) {
  return base::ReadJsonObject(v,
                              {{"field", base::JsonInto(&f->field)},
                               {"op", base::JsonInto(&f->op)},
                               {"value", base::JsonInto(&f->value)}},
                              rules);
}

// "field" may be missing, as it is for count, whose empty field the writer omits; it then stays
// empty.
Status ReadAggregate(const JsonValue& v, const base::JsonObjectRules& rules, Aggregate* a) {
  return base::ReadJsonObject(v,
                              {{"function", base::JsonInto(&a->function)},
                               {"field", base::JsonInto(&a->field)},
                               {"alias", base::JsonInto(&a->alias)}},
                              rules);
}

// Aggregates need a handler of their own because each item is an object; the group_by names are
// read directly into the vector.
Status ReadSummary(const JsonValue& v, const base::JsonObjectRules& rules, Summary* s) {
  return base::ReadJsonObject(v,
                              {{"aggregates",
                                [&](const JsonValue& list) -> Status {
                                  auto items = list.GetArray();
                                  if (!items) return base::Fail(items.error());
                                  // Emptied first, so the result holds this array's items and
                                  // nothing from before.
                                  s->aggregates.clear();
                                  for (const JsonValue& item : *items) {
                                    Aggregate a;
                                    // A null item is kept as an aggregate with empty members, not
                                    // dropped. Validate refuses it later, since an empty function
                                    // name is unsupported.
                                    if (!item.IsNull()) {
                                      if (auto st = ReadAggregate(item, rules, &a); !st) return st;
                                    }
                                    s->aggregates.push_back(std::move(a));
                                  }
                                  return base::Ok();
                                }},
                               {"group_by", base::JsonInto(&s->group_by)}},
                              rules);
}

}  // namespace

// Works in two steps: the JSON fills the tree, then the duration texts are parsed. A document
// wrong in both ways therefore reports the JSON error.
base::Result<AST> DecodeAST(std::string_view json, ASTJsonMode mode) {
  base::JsonObjectRules rules;
  rules.unknown =
      mode == ASTJsonMode::kStrict ? base::JsonUnknown::kRefuse : base::JsonUnknown::kIgnore;
  auto doc = base::JsonDocument::Parse(json);
  if (!doc) return base::Fail("query AST JSON is invalid");
  AST ast;
  Status st = base::ReadJsonObject(
      doc->root(),
      {{"version", base::JsonInto(&ast.version)},
       {"signal", base::JsonInto(&ast.signal)},
       {"filters",
        [&](const JsonValue& list) -> Status {
          auto items = list.GetArray();
          if (!items) return base::Fail(items.error());
          ast.filters.clear();
          for (const JsonValue& item : *items) {
            Filter f;
            // As with aggregates, null yields an empty filter, which Validate refuses for its
            // empty field name.
            if (!item.IsNull()) {
              if (auto s = ReadFilter(item, rules, &f); !s) return s;
            }
            ast.filters.push_back(std::move(f));
          }
          return base::Ok();
        }},
       {"sort",
        [&](const JsonValue& v) -> Status {
          // Filled separately and stored only once it has been read in full.
          Sort sort;
          if (auto s = base::ReadJsonObject(v,
                                            {{"field", base::JsonInto(&sort.field)},
                                             {"descending", base::JsonInto(&sort.descending)}},
                                            rules);
              !s) {
            return s;
          }
          ast.sort = std::move(sort);
          return base::Ok();
        }},
       {"summary",
        [&](const JsonValue& v) -> Status {
          // An empty object still makes the summary present, with no aggregates; Validate refuses
          // that, whereas a tree without a summary is fine.
          Summary summary;
          if (auto s = ReadSummary(v, rules, &summary); !s) return s;
          ast.summary = std::move(summary);
          return base::Ok();
        }},
       {"limit", base::JsonInto(&ast.limit)},
       {"window", base::JsonInto(&ast.window_text)},
       {"bucket", base::JsonInto(&ast.bucket_text)}},
      rules);
  // The inner errors only serve to stop the reading; callers get this one message whatever went
  // wrong.
  if (!st) return base::Fail("query AST JSON is invalid");
  // An empty text counts as no window and leaves the duration at 0. Parsing does not check the
  // range: "500ms" decodes, and Validate then refuses it as shorter than one second.
  if (!ast.window_text.empty()) {
    auto d = base::ParseDuration(ast.window_text);
    if (!d) return base::Fail("query AST duration is invalid");
    ast.window = *d;
  }
  // Whether a summary goes with the bucket is not looked at here; that too is left to Validate.
  if (!ast.bucket_text.empty()) {
    auto d = base::ParseDuration(ast.bucket_text);
    if (!d) return base::Fail("query AST duration is invalid");
    ast.bucket = *d;
  }
  return ast;
}

}  // namespace skelmir::query
