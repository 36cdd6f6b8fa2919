// The shell's own page calls, read by shell::read_page_call and carried out here: subscriptions,
// closing, hiding, sizing and moving the calling window, and the file dialog.
#include <variant>

#include "app_private.hpp"
#include "callbacks.hpp"

namespace wisko_desktop::shell::gtk {

// The call is parsed once into a variant, and the branches below test its alternatives in turn.
// The branches answer before they return; only the file dialog keeps the reply for later. A call
// that cannot be read is rejected with the reader's own message.
void App::shell_call(const std::shared_ptr<WindowEntry>& entry, const std::string& cmd,
                     const Json& args, std::shared_ptr<commands::Reply> reply) {
  auto call = shell::read_page_call(entry->label, cmd, args);
  if (!call) return reply->reject(call.error().message());
  if (auto* listen = std::get_if<shell::Listen>(&*call)) {
    auto kept = router_.listen(entry->label, listen->event);
    reply->resolve(nullptr);
    if (kept) deliver(*entry, listen->event, *kept);
    // The popover's page can show a notice from here on, which is what the links held by
    // take_links wait for.
    if (entry->label == windows::kPopover && listen->event == "wisko://notice") release_links();
    return;
  }
  if (auto* unlisten = std::get_if<shell::Unlisten>(&*call)) {
    router_.unlisten(entry->label, unlisten->event);
    return reply->resolve(nullptr);
  }
  if (std::holds_alternative<shell::CloseWindow>(*call)) {
    if (entry->label == windows::kPopover) {
      windows_.dismiss_popover();
    } else {
      gtk_window_close(entry->window);
    }
    return reply->resolve(nullptr);
  }
  if (std::holds_alternative<shell::HideWindow>(*call)) {
    if (entry->label == windows::kPopover) {
      windows_.dismiss_popover();
    } else {
      gtk_widget_hide(GTK_WIDGET(entry->window));
    }
    return reply->resolve(nullptr);
  }
  if (auto* size = std::get_if<shell::SetWindowSize>(&*call)) {
    GtkWidget* window = GTK_WIDGET(entry->window);
    // The size is kept in the entry as well as applied, in window pixels rather than the page's
    // units.
    entry->wanted = {window_pixels(window, size->width), window_pixels(window, size->height)};
    fit_window(*entry, entry->wanted, false);
    return reply->resolve(nullptr);
  }
  if (std::holds_alternative<shell::StartDragging>(*call)) {
    // GTK needs the button, root position and time of a real press to start a move, and the call
    // carries none of them, so the last recorded press is used.
    const auto& p = entry->last_press;
    gtk_window_begin_move_drag(entry->window, p.button, p.x_root, p.y_root, p.time);
    return reply->resolve(nullptr);
  }
  // std::get throws for another alternative, so a new kind of call needs its own branch above this
  // line.
  pick_files(entry, std::get<shell::PickFiles>(*call), std::move(reply));
}

void App::pick_files(const std::shared_ptr<WindowEntry>& entry, const shell::PickFiles& call,
                     std::shared_ptr<commands::Reply> reply) {
  GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
      call.title.c_str(), entry->window,
      call.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN,
      nullptr, nullptr);
  gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(chooser), call.multiple);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
  // Patterns describe file names, so a folder dialog gets none.
  if (!call.filters.empty() && !call.directory) {
    GtkFileFilter* filter = gtk_file_filter_new();
    for (const auto& ext : call.filters) {
      gtk_file_filter_add_pattern(filter, shell::extension_pattern(ext).c_str());
    }
    gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(chooser), filter);
  }
  // The dialog takes the focus from the popover, whose page then shows what came of it.
  bool over_popover = entry->label == windows::kPopover;
  if (over_popover) windows_.popover_dialog_opened();
  // The handler owns the reply until the user answers the dialog. Cancelling or closing it
  // resolves to null, which is not an error.
  connect(
      chooser, "response",
      [this, call, reply = std::move(reply), over_popover](GtkNativeDialog* dialog, gint response) {
        if (over_popover) windows_.popover_dialog_closed();
        if (response != GTK_RESPONSE_ACCEPT) {
          reply->resolve(nullptr);
        } else {
          std::vector<std::string> paths;
          GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
          for (GSList* f = files; f; f = f->next) {
            paths.emplace_back(static_cast<char*>(f->data));
          }
          g_slist_free_full(files, g_free);
          // The paths are admitted before the page hears of them, so a file command it sends
          // straight away finds them allowed.
          if (call.directory) {
            choose_folders(paths);
          } else {
            admit(paths);
          }
          reply->resolve(shell::picked_answer(call, paths));
        }
        // GTK does not own a native dialog, so the reference from its creation is dropped here.
        g_object_unref(dialog);
      });
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

}  // namespace wisko_desktop::shell::gtk
