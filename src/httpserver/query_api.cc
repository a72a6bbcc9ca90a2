// The query API: parse (open to anyone), explain and execute (a signed-in,
// same-origin user holding telemetry.query on the scope).
#include <optional>

#include "httpserver/responses.h"
#include "httpserver/server.h"
#include "query/ast.h"
#include "query/errors.h"
#include "query/parse.h"
#include "web/access/policy.h"
#include "web/websec/websec.h"

namespace skelmir::httpserver {
namespace {

// Turns a JSON body into a checked query tree and answers with that tree, its plan or its results.
// The handlers share DecodeQueryRequest and ParseAST; explain and execute reach them through
// AuthorizeQuery, which returns a tree with its scope or has already written the error response.
// The sensitive permission does not refuse a request there: it travels in the scope as a flag, and
// the planner or the store reports ErrSensitivePermission later. The handlers then map such errors
// to statuses.
constexpr int64_t kMaxQueryRequestBytes = 16384;
constexpr char kPermissionQuery[] = "telemetry.query";
constexpr char kPermissionSensitive[] = "telemetry.sensitive";
constexpr char kInvalidScope[] = "invalid resource scope";
constexpr char kSensitiveRequired[] = "sensitive-field permission required";

struct QueryRequest {
  std::string query;
  std::optional<std::string> ast;  // the tree's JSON, when given and not null
  access::Scope scope;
};

// The size limit covers the whole body, trailing blanks included, and a member not listed here
// fails the decode.
base::Status DecodeQueryRequest(const httpmsg::Request& req, QueryRequest* out) {
  return DecodeOne(req, kMaxQueryRequestBytes, [out](const base::JsonValue& v) {
    return base::ReadJsonObject(
        v, {{"query", base::JsonInto(&out->query)},
            {"ast",
             [out](const base::JsonValue& tree) -> base::Status {
               // Kept as text so that ParseAST can run the strict decoder over it: well-formed
               // JSON that is no valid tree ends as a 422 there, not as a 400 here.
               out->ast = tree.ToCompactJson();
               return base::Ok();
             }},
            {"organization_id", base::JsonInto(&out->scope.organization_id)},
            {"project_id", base::JsonInto(&out->scope.project_id)},
            {"environment_id", base::JsonInto(&out->scope.environment_id)},
            {"service_id", base::JsonInto(&out->scope.service_id)}});
  });
}

// The tree of a request: exactly one of query text and submitted tree.
base::Result<query::AST> ParseAST(int64_t row_cap, const QueryRequest& request) {
  // The two sides are equal when both or neither are given. With "logs" and a tree, false == false
  // refuses; with neither, true == true refuses. An empty query string counts as not given.
  if (request.query.empty() == !request.ast.has_value()) {
    return base::Fail("provide exactly one query or AST");
  }
  if (request.ast) {
    auto ast = query::DecodeAST(*request.ast, query::ASTJsonMode::kStrict);
    if (!ast) return base::Fail(ast.error());
    // The row cap enters here, so a submitted tree is held to the same cap that Parse applies to
    // query text below.
    if (auto s = query::Validate(*ast, row_cap); !s) return base::Fail(s.error());
    return ast;
  }
  return query::Parse(request.query, row_cap);
}

// The steps explain and execute share; answers the request itself and
// returns nothing when one of them refuses.
struct AuthorizedQuery {
  query::AST ast;
  query::Scope scope;
};

std::optional<AuthorizedQuery> AuthorizeQuery(const httpmsg::Request& req,
                                                     httpmsg::Response& res,
                                                     const Options& options,
                                                     identity::Services& identity) {
  // The order of the steps decides which error a caller sees: an anonymous caller gets 401 before
  // the body is even decoded.
  if (!websec::SameOrigin(req, options.public_origin)) {
    WriteProblem(res, 403, "same-origin request required");
    return std::nullopt;
  }
  const auth::Principal* principal = authhttp::PrincipalFromRequest(req);
  if (principal == nullptr) {
    WriteProblem(res, 401, "authentication required");
    return std::nullopt;
  }
  QueryRequest request;
  if (!DecodeQueryRequest(req, &request)) {
    WriteProblem(res, 400, "invalid query request");
    return std::nullopt;
  }
  auto ast = ParseAST(options.max_query_rows, request);
  if (!ast) {
    WriteProblem(res, 422, "query rejected");
    return std::nullopt;
  }
  const std::string& user_id = principal->user.id;
  // An error and a denial differ: an error is answered as a bad scope with 400, while a result
  // whose allowed is false gives 403.
  auto allowed = identity.access().Authorize(req.context, user_id, request.scope, kPermissionQuery);
  if (!allowed) {
    WriteProblem(res, 400, kInvalidScope);
    return std::nullopt;
  }
  if (!allowed->allowed) {
    WriteProblem(res, 403, "resource access denied");
    return std::nullopt;
  }
  // Comes after the denial above, so the answer of this check reaches only callers who hold the
  // query permission on the scope.
  if (auto s = identity.ValidateResourceScope(req.context, request.scope); !s) {
    WriteProblem(res, 400, kInvalidScope);
    return std::nullopt;
  }
  // A denial is no refusal here; it only leaves scope.sensitive false. An error is a 503 because
  // the same user and scope have just passed the first Authorize.
  auto sensitive =
      identity.access().Authorize(req.context, user_id, request.scope, kPermissionSensitive);
  if (!sensitive) {
    WriteProblem(res, 503, "authorization unavailable");
    return std::nullopt;
  }
  AuthorizedQuery out;
  out.ast = std::move(*ast);
  out.scope.organization_id = request.scope.organization_id;
  out.scope.project_id = request.scope.project_id;
  out.scope.environment_id = request.scope.environment_id;
  out.scope.service_id = request.scope.service_id;
  out.scope.sensitive = sensitive->allowed;
  return out;
}

}  // namespace

// Uses neither identity nor store. Scope ids in the body are decoded but have no effect on the
// answer.
void Server::ParseQuery(const httpmsg::Request& req, httpmsg::Response& res) {
  QueryRequest request;
  if (!DecodeQueryRequest(req, &request)) return WriteProblem(res, 400, "invalid query request");
  auto ast = ParseAST(options_.max_query_rows, request);
  if (!ast) return WriteProblem(res, 422, "query rejected");
  WriteJSON(res, 200, ast->ToJson());
}

void Server::ExplainQuery(const httpmsg::Request& req, httpmsg::Response& res) {
  auto q = AuthorizeQuery(req, res, options_, *identity_);
  // The response is already written at this point, so the handler must not write another.
  if (!q) return;
  constexpr char kPlanningUnavailable[] = "query planning unavailable";
  // The estimate is for the whole organization, even when the scope names a project or a service.
  auto estimate = store_->EstimateOrganizationBytes(q->scope.organization_id);
  if (!estimate) return WriteProblem(res, 503, kPlanningUnavailable);
  auto active = store_->ActiveDescriptors(req.context, q->scope.organization_id);
  if (!active) return WriteProblem(res, 503, kPlanningUnavailable);
  // Plan gets a pointer into active, which therefore has to stay alive across the call.
  auto plan = query::Plan(q->scope, q->ast, &active->registry, *estimate, options_.query_budget);
  if (!plan) {
    if (plan.error().Is(query::ErrSensitivePermission)) {
      return WriteProblem(res, 403, kSensitiveRequired);
    }
    return WriteProblem(res, 422, "query plan rejected");
  }
  WriteJSON(res, 200, plan->ToJson());
}

void Server::ExecuteQuery(const httpmsg::Request& req, httpmsg::Response& res) {
  auto q = AuthorizeQuery(req, res, options_, *identity_);
  if (!q) return;
  // A run_query set in the options takes the place of the store and gets the same arguments, so
  // the error mapping below serves both.
  auto result = options_.run_query
                    ? options_.run_query(req.context, q->ast, q->scope, options_.query_budget, Now())
                    : store_->Query(req.context, q->ast, q->scope, options_.query_budget, Now());
  if (!result) {
    const base::Error& err = result.error();
    if (err.Is(query::ErrSensitivePermission)) return WriteProblem(res, 403, kSensitiveRequired);
    if (err.Is(query::ErrBudgetExceeded)) {
      return WriteProblem(res, 422, "query execution budget exceeded");
    }
    if (err.Is(query::ErrValueType)) return WriteProblem(res, 422, "query field type mismatch");
    // An error not recognised above ends here. Its own text stays out of the response, which
    // carries a fixed title.
    return WriteProblem(res, 503, "query execution unavailable");
  }
  WriteJSON(res, 200, result->ToJson());
}

}  // namespace skelmir::httpserver
