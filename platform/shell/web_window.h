#pragma once
// A GTK window holding one web view of our scheme, with the page bridge.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <optional>
#include <set>
#include <string>
#include <utility>

#include "platform/shell/shell.h"
#include "platform/shell/web_view.h"

namespace qb::shell::detail {

class WebWindow final : public Window {
 public:
  WebWindow(WindowHost& host, MainLoopAccess main_loop, WebKitWebContext* web_context, const WindowConfig& config);
  ~WebWindow() override;

  const std::string& label() const override { return label_; }
  void emit(std::string_view event, const Json& payload) override;
  void unminimize() override;
  void show() override;
  void focus() override;
  void center() override;
  void close() override;
  void set_resizable(bool on) override;
  void set_size(double width, double height) override;
  void set_min_size(std::optional<std::pair<double, double>> size) override;
  void set_max_size(std::optional<std::pair<double, double>> size) override;
  std::pair<double, double> inner_size() const override;
  std::optional<Monitor> current_monitor() const override;
  std::string parent_window_id() const override;

  // True when the view shows a page of our own scheme.
  bool shows_own_page() const;

 private:
  static void on_destroy(GtkWidget* widget, gpointer self);
  static gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer self);
  static gboolean on_message(WebKitUserContentManager* manager, JSCValue* value, WebKitScriptMessageReply* reply,
                             gpointer self);
  void handle_message(JSCValue* value, WebKitScriptMessageReply* reply);
  void apply_geometry();
  void start_dragging();
  // On Wayland: exports the toplevel through xdg-foreign, for the portals' parent id.
  void export_for_dialogs();

  WindowHost& host_;
  MainLoopAccess main_loop_;
  std::string label_;
  WebKitUserContentManager* content_ = nullptr;  // held for the life of this object
  GtkWidget* window_ = nullptr;                   // null once destroyed
  WebKitWebView* view_ = nullptr;
  std::set<std::string, std::less<>> listened_;
  bool resizable_ = true;
  std::pair<int, int> size_;
  std::optional<std::pair<int, int>> min_size_, max_size_;
  bool exported_ = false;
  std::string export_handle_;  // the compositor's name of the exported surface
};

// True when `uri` belongs to our scheme.
bool is_own_uri(const char* uri);

}  // namespace qb::shell::detail
