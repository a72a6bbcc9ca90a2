/*
 * Turns the server's JSON file into a checked Server record. LoadServer hands DecodeServer to
 * LoadStrict, which inspects and reads the file first; decoding then settles names and shape,
 * while ranges wait for Validate. Validate also fills in what the file gives as text or leaves
 * out, so it changes the record it checks. The web_push section comes last because it needs the
 * file policy to read the key it names. The first failure ends the load, and the caller then gets
 * an error and no record.
 */
#include "config/server_config.h"

#include "base/files.h"
#include "base/format.h"
#include "base/json_reader.h"
#include "base/text.h"
#include "base/url.h"
#include "config/private_file.h"
#include "config/value_rules.h"
#include "model/identifier.h"

namespace skelmir::config {
namespace {

using base::Fail;
using base::JsonInto;
using base::JsonValue;

// The handlers write straight into cfg through captured references and run before ReadConfigObject
// returns. A member that is absent or null leaves its field at the struct's default, so a missing
// number reaches Validate as 0 and a missing text as empty.
base::Status DecodeServer(const JsonValue& root, Server& cfg) {
  return ReadConfigObject(root, {
      {"schema", JsonInto(&cfg.schema)},
      {"listen", JsonInto(&cfg.listen)},
      {"public_url", JsonInto(&cfg.public_url)},
      {"data_dir", JsonInto(&cfg.data_dir)},
      {"max_body_bytes", JsonInto(&cfg.max_body_bytes)},
      {"max_concurrent_ingest", JsonInto(&cfg.max_concurrent_ingest)},
      {"session_lifetime", JsonInto(&cfg.session_lifetime_text)},
      {"query",
       [&](const JsonValue& v) {
         // Writes into the existing struct, so if the file repeats "query", the second object
         // overrides the members it names and keeps the rest from the first. Retention behaves the
         // same way.
         return ReadConfigObject(v, {
             {"max_duration", JsonInto(&cfg.query.max_duration_text)},
             {"max_rows", JsonInto(&cfg.query.max_rows)},
             {"max_scanned_bytes", JsonInto(&cfg.query.max_scanned_bytes)},
             {"max_memory_bytes", JsonInto(&cfg.query.max_memory_bytes)},
         });
       }},
      {"retention",
       [&](const JsonValue& v) {
         storage::RetentionPolicy& r = cfg.retention;
         return ReadConfigObject(v, {
             {"raw_logs_days", JsonInto(&r.raw_logs_days)},
             {"raw_traces_days", JsonInto(&r.raw_traces_days)},
             {"raw_metrics_days", JsonInto(&r.raw_metrics_days)},
             {"cold_raw_days", JsonInto(&r.cold_raw_days)},
             {"delete_cold_raw", JsonInto(&r.delete_cold_raw)},
             {"metric_rollups_days", JsonInto(&r.metric_rollups_days)},
             {"evidence_days", JsonInto(&r.evidence_days)},
         });
       }},
      {"adaptive_projection",
       [&](const JsonValue& v) {
         // Having the section at all is what switches its checks on, so even an empty object
         // creates it. Null does not, because ReadConfigObject skips null before calling this
         // handler. A repeated section starts again from defaults instead of merging.
         AdaptiveProjection& a = cfg.adaptive_projection.emplace();
         return ReadConfigObject(v, {
             {"lease_grace", JsonInto(&a.lease_grace_text)},
             {"observed_streams",
              [&](const JsonValue& list) -> base::Status {
                auto items = list.GetArray();
                if (!items) return Fail(items.error());
                // A repeated list replaces the earlier one instead of adding to it.
                a.observed_streams.clear();
                for (const JsonValue& item : *items) {
                  ObservedStream& s = a.observed_streams.emplace_back();
                  // A null entry stays in the list as a blank stream. That keeps later indexes in
                  // step with the file, and Validate rejects the blank one because its signal is
                  // not "logs".
                  if (item.IsNull()) continue;
                  auto ok = ReadConfigObject(item, {
                      {"source_id", JsonInto(&s.source_id)},
                      {"stream_id", JsonInto(&s.stream_id)},
                      {"signal", JsonInto(&s.signal)},
                  });
                  if (!ok) return ok;
                }
                return base::Ok();
              }},
         });
       }},
      {"web_push",
       [&](const JsonValue& v) {
         WebPush& w = cfg.web_push.emplace();
         return ReadConfigObject(v, {
             {"private_key_file", JsonInto(&w.private_key_file)},
             {"subject", JsonInto(&w.subject)},
             {"queue_capacity", JsonInto(&w.queue_capacity)},
             {"request_timeout", JsonInto(&w.request_timeout)},
         });
       }},
  });
}

// The order of checks decides which message a file with several mistakes produces, so moving a
// check changes visible behaviour.
base::Status Validate(Server& cfg) {
  if (cfg.schema != 1) {
    return Fail(base::Sprintf("unsupported server configuration schema %lld",
                              static_cast<long long>(cfg.schema)));
  }
  if (cfg.listen.empty()) return Fail("listen is required");
  if (!IsHttpsOrigin(cfg.public_url)) return Fail("public_url must be an absolute HTTPS origin");
  if (!base::IsCleanAbsolute(cfg.data_dir)) return Fail("data_dir must be an absolute clean path");
  if (cfg.max_body_bytes < 1024 || cfg.max_body_bytes > 67108864) {
    return Fail("max_body_bytes must be between 1024 and 67108864");
  }
  // Must come before the range check, which would refuse 0. An absent member and an explicit 0
  // both become 8, while -1 and 65 are still errors.
  if (cfg.max_concurrent_ingest == 0) cfg.max_concurrent_ingest = 8;
  if (cfg.max_concurrent_ingest < 1 || cfg.max_concurrent_ingest > 64) {
    return Fail("max_concurrent_ingest must be between 1 and 64");
  }
  if (!DurationWithin(cfg.session_lifetime_text, 5 * base::kMinute, 720 * base::kHour,
                      &cfg.session_lifetime)) {
    return Fail("session_lifetime must be between 5m and 720h");
  }
  if (cfg.query.max_rows < 1 || cfg.query.max_rows > 100000) {
    return Fail("query.max_rows must be between 1 and 100000");
  }
  // Neither limit has a default or an upper bound: leaving one out gives 0, which fails here.
  if (cfg.query.max_scanned_bytes < 1 || cfg.query.max_memory_bytes < 1) {
    return Fail("query byte limits must be positive");
  }
  if (!DurationWithin(cfg.query.max_duration_text, base::kMillisecond, base::kMinute,
                      &cfg.query.max_duration)) {
    return Fail("query.max_duration must be between 1ms and 1m");
  }
  if (auto ok = cfg.retention.Validate(); !ok) return ok;

  if (cfg.adaptive_projection) {
    AdaptiveProjection& a = *cfg.adaptive_projection;
    if (!DurationWithin(a.lease_grace_text, 5 * base::kSecond, 5 * base::kMinute,
                        &a.lease_grace)) {
      return Fail("adaptive_projection.lease_grace must be between 5s and 5m");
    }
    if (a.observed_streams.empty() || a.observed_streams.size() > 64) {
      return Fail("adaptive_projection.observed_streams must contain between 1 and 64 entries");
    }
    for (size_t i = 0; i < a.observed_streams.size(); ++i) {
      const ObservedStream& s = a.observed_streams[i];
      // Tested before the duplicate search, so an entry that repeats an earlier pair but has
      // signal "metrics" is reported as invalid, not duplicated.
      if (!model::ValidID(s.source_id) || !model::ValidID(s.stream_id) || s.signal != "logs") {
        return Fail(base::Sprintf("adaptive_projection.observed_streams[%zu] is invalid", i));
      }
      // Compares with earlier entries, so the index in the message is that of the later copy. The
      // signal needs no comparison, since both entries have already passed as "logs". The cap of
      // 64 entries keeps this pairwise search to at most 2016 comparisons.
      for (size_t j = 0; j < i; ++j) {
        const ObservedStream& earlier = a.observed_streams[j];
        if (earlier.source_id == s.source_id && earlier.stream_id == s.stream_id) {
          return Fail(base::Sprintf("adaptive_projection.observed_streams[%zu] is duplicated", i));
        }
      }
    }
  }
  return base::Ok();
}

}  // namespace

base::Status ValidateWebPushSubject(std::string_view subject) {
  // Length is tested before parsing, so "mailto:" with its 7 bytes gets the "is invalid" message,
  // while "mailto:ops" gets past this and fails later for want of an "@".
  const bool plain = subject.size() >= 8 && subject.size() <= 512 &&
                     subject.find_first_of(" \t\r\n") == std::string_view::npos;
  auto u = plain ? base::ParseUrl(subject) : std::nullopt;
  if (!u || u->has_query || u->has_fragment) return Fail("web_push.subject is invalid");
  const std::string scheme = base::ToLower(u->scheme);
  if (scheme == "mailto" && !u->opaque.empty() && u->opaque.find('@') != std::string::npos) {
    return base::Ok();
  }
  if (scheme == "https" && !u->host.empty() && !u->has_user) return base::Ok();
  return Fail("web_push.subject must be a mailto address or HTTPS URL");
}

base::Result<Server> LoadServer(std::string_view path, const FilePolicy& policy) {
  Server cfg;
  // The decoder runs before LoadStrict looks for trailing data, so cfg may already be filled when
  // the read fails. It is dropped in that case.
  auto read = LoadStrict(path, policy, [&](const JsonValue& root) { return DecodeServer(root, cfg); });
  if (!read) return Fail(read.error());
  if (auto ok = Validate(cfg); !ok) return Fail(ok.error());
  if (cfg.web_push) {
    WebPush& w = *cfg.web_push;
    if (!base::IsCleanAbsolute(w.private_key_file)) {
      return Fail("web_push.private_key_file must be an absolute clean path");
    }
    if (auto ok = ValidateWebPushSubject(w.subject); !ok) return Fail(ok.error());
    if (w.queue_capacity < 1 || w.queue_capacity > 1024) {
      return Fail("web_push.queue_capacity must be between 1 and 1024");
    }
    if (!DurationWithin(w.request_timeout, base::kSecond, 30 * base::kSecond, &w.timeout)) {
      return Fail("web_push.request_timeout must be between 1s and 30s");
    }
    // Read after the other web_push checks, so a bad subject or timeout is reported without
    // opening the key file. The policy that governed the configuration file is passed on for the
    // key.
    auto key = LoadWebPushPrivateKey(w.private_key_file, policy);
    if (!key) return Fail(key.error());
    w.private_key = std::move(*key);
  }
  return cfg;
}

}  // namespace skelmir::config
