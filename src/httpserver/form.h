// Strict reading of URL-encoded form bodies: every page form names the
// fields it takes, and a body with any other shape is refused.
//
//   auto form = ReadFormFields(req, res, 4096, {"csrf_token"}, {});
//   if (!form) { /* refuse like a bad token */ }
//   std::string token = form->at("csrf_token").front();
//
// Pure per request; safe from any thread.
#ifndef SKELMIR_HTTPSERVER_FORM_H_
#define SKELMIR_HTTPSERVER_FORM_H_

#include <cstdint>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "web/httpmsg/message.h"

namespace skelmir::httpserver {

// The four refusals of the reader. Callers answer them themselves and never
// show their texts to users.
inline const base::Error ErrFormType = base::Error::New("URL-encoded form required");
inline const base::Error ErrFormBody = base::Error::New("invalid form body");
inline const base::Error ErrFormFields = base::Error::New("invalid form fields");
inline const base::Error ErrFormField = base::Error::New("invalid form field");

// Field name to its values in body order.
using FormValues = std::map<std::string, std::vector<std::string>, std::less<>>;

// The first steps of every form reader: the Content-Type, the body within
// `limit` and its URL-encoded pairs, with the errors ReadFormFields gives
// for them (ErrFormType, ErrFormBody, ErrFormFields); no field rule.
base::Result<FormValues> ReadFormBody(const httpmsg::Request& req, httpmsg::Response& res,
                                      int64_t limit);

// Reads the request's form body. The Content-Type must be
// application/x-www-form-urlencoded with no parameter or only charset=utf-8
// (ErrFormType). At most `limit` bytes are read (a negative limit counts as
// 0); a longer body, a read failure or raw bytes that are not UTF-8 give
// ErrFormBody, and a longer body also marks `res` to close the connection.
// A malformed percent escape, a literal ';', or a set of distinct names
// whose size differs from required + present gives ErrFormFields. Each
// `required` name must then appear once with a non-empty value and each
// `present` name once with any value (ErrFormField). On success every
// listed name has exactly one value.
base::Result<FormValues> ReadFormFields(const httpmsg::Request& req, httpmsg::Response& res,
                                        int64_t limit, std::initializer_list<std::string_view> required,
                                        std::initializer_list<std::string_view> present);

}  // namespace skelmir::httpserver

#endif  // SKELMIR_HTTPSERVER_FORM_H_
