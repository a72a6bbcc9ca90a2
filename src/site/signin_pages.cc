/*
 * Renders the pages a visitor sees while signed out. Landing is fixed text, while Login and
 * Password each describe themselves in a constant AuthCard and leave the layout to AuthPage. Only
 * the head, the token and the error message come from the view; they pass through AuthPage into a
 * component that writes them at render time. All three pages end in Page with the signed-in flag
 * false and with no current section or organization.
 */
#include "site/signin_pages.h"

#include "site/components.h"

namespace skelmir::site {
namespace {

using tamsel::ComponentFunc;
using tamsel::Markup;
using tamsel::Writer;

// The fixed parts of a signed-out form page: a card with an eyebrow, a
// heading and an introduction (literal markup), then the form.
struct AuthCard {
  // The card holds bare pointers and owns nothing, so the text must outlive each render; string
  // literals do. All five members are written raw, so they must be finished markup and must not
  // hold request data.
  const char* eyebrow;
  const char* heading;
  const char* introduction;
  const char* action;
  // Must bring its own submit button, but no csrf_token input, because AuthPage writes that one
  // itself.
  const char* fields;  // labels, inputs and the button
};

// The card, with the message (when set) in an alert paragraph above the
// form and the token as its hidden csrf_token field.
ComponentFunc AuthPage(const HeadView& head, const AuthCard& card, std::string token,
                       std::string message) {
  // Copying the card copies five pointers, not their text. Token and message are taken by value
  // and moved in, so the component depends on nothing of the caller's. The captures are const
  // inside the lambda, so rendering does not use them up.
  ComponentFunc content([card, token = std::move(token), message = std::move(message)](
                            const base::Context& ctx, Writer& w) {
    Markup m(ctx, w);
    m.Raw("<section class=\"auth-shell\">\n<div class=\"auth-card\">\n<p class=\"eyebrow\">")
        .Raw(card.eyebrow)
        .Raw("</p>\n<h1>")
        .Raw(card.heading)
        .Raw("</h1>\n")
        .Raw(card.introduction);
    // The message is runtime text and goes through Text, unlike the raw card parts, so markup in
    // it shows as characters. An empty message leaves no empty alert box behind.
    if (!message.empty()) m.Raw("<p class=\"form-error\" role=\"alert\">").Text(message).Raw("</p>\n");
    // The form takes no earlier input, so after an error it is written with blank fields and the
    // visitor types again.
    return m.Raw("<form method=\"post\" action=\"")
        .Raw(card.action)
        .Raw("\">\n<input type=\"hidden\" name=\"csrf_token\" value=\"")
        .Attr(token)
        .Raw("\">\n")
        .Raw(card.fields)
        .Raw("</form>\n</div>\n</section>\n")
        .Done();
  });
  return Page(head, false, "", "", std::move(content));
}

}  // namespace

ComponentFunc Landing(const LandingView& view) {
  // Captures nothing because the body is the same for each visitor; the view contributes only its
  // head, passed to Page below.
  ComponentFunc content([](const base::Context& ctx, Writer& w) {
    return Markup(ctx, w)
        .Raw("<section class=\"hero\">\n"
             "<p class=\"eyebrow\">Logs \u00b7 metrics \u00b7 traces \u00b7 deployments</p>\n"
             "<h1>Keep the evidence close.</h1>\n"
             "<p class=\"lede\">Dovrane Skelmir is a self-hosted observability platform for "
             "small, carefully operated Linux systems: logs, metrics, traces and deployment "
             "events from your own hosts, kept on your own server.</p>\n"
             "<a class=\"button\" href=\"/login/\">Open Skelmir</a>\n"
             "</section>\n"
             "<section class=\"section-grid\" aria-labelledby=\"working-model\">\n"
             "<h2 id=\"working-model\">Working model</h2>\n"
             "<div class=\"cards\">\n"
             "<article class=\"signal-card\"><h3>Evidence first</h3>"
             "<p>Every accepted batch is stored durably before it is indexed, and every view "
             "shows the query behind it.</p></article>\n"
             "<article class=\"signal-card\"><h3>Scoped by the server</h3>"
             "<p>Organizations, projects, environments and services decide what each person "
             "may read, and the server checks it on every request.</p></article>\n"
             "<article class=\"signal-card\"><h3>Bounded by default</h3>"
             "<p>Queries, tables and dashboards run within fixed limits on rows, time and "
             "bytes.</p></article>\n"
             "</div>\n"
             "</section>\n"
             "<section class=\"prose\" aria-labelledby=\"current-status\">\n"
             "<h2 id=\"current-status\">Current status</h2>\n"
             "<p>Skelmir is a private development preview. Every page works without script; "
             "live updates are a convenience on top.</p>\n"
             "</section>\n")
        .Done();
  });
  return Page(view.Head, false, "", "", std::move(content));
}

ComponentFunc Login(const LoginView& view) {
  // Members are filled by position: eyebrow, heading, introduction, action, fields. All are const
  // char*, so two swapped strings would still compile and only show up on the page.
  static constexpr AuthCard kCard = {
      "Private workshop", "Sign in to Skelmir",
      "<p>Use the local account created by <code>skelmir admin bootstrap</code>.</p>\n", "/login/",
      "<label for=\"identifier\">Username or email</label>\n"
      "<input id=\"identifier\" name=\"identifier\" type=\"text\" autocomplete=\"username\" "
      "required maxlength=\"320\">\n"
      "<label for=\"password\">Password</label>\n"
      "<input id=\"password\" name=\"password\" type=\"password\" "
      "autocomplete=\"current-password\" required maxlength=\"1024\">\n"
      "<button class=\"button\" type=\"submit\">Sign in</button>\n"};
  // The view's strings are copied into AuthPage's value parameters, so the view may be destroyed
  // before the page is rendered.
  return AuthPage(view.Head, kCard, view.CSRFToken, view.ErrorMessage);
}

// Uses the same card layout as the sign-in page, with three password inputs. The names
// current_password, new_password and confirm_password are what the form posts, so the code that
// reads the post must change along with them.
ComponentFunc Password(const PasswordView& view) {
  // The 12-character minimum is on the new password and its confirmation only, so a shorter
  // temporary password can still be entered. The autocomplete values differ so that a password
  // manager fills the old one and offers to store the new one.
  static constexpr AuthCard kCard = {
      "One careful first step", "Choose your password",
      "<p>The bootstrap credential is single-purpose. Changing it ends every session of this "
      "account and asks for a new sign-in with the new password.</p>\n",
      "/account/password/",
      "<label for=\"current_password\">Temporary password</label>\n"
      "<input id=\"current_password\" name=\"current_password\" type=\"password\" "
      "autocomplete=\"current-password\" required maxlength=\"1024\">\n"
      "<label for=\"new_password\">New password</label>\n"
      "<input id=\"new_password\" name=\"new_password\" type=\"password\" "
      "autocomplete=\"new-password\" required minlength=\"12\" maxlength=\"1024\">\n"
      "<label for=\"confirm_password\">Confirm new password</label>\n"
      "<input id=\"confirm_password\" name=\"confirm_password\" type=\"password\" "
      "autocomplete=\"new-password\" required minlength=\"12\" maxlength=\"1024\">\n"
      "<button class=\"button\" type=\"submit\">Change password and sign out</button>\n"};
  return AuthPage(view.Head, kCard, view.CSRFToken, view.ErrorMessage);
}

}  // namespace skelmir::site
