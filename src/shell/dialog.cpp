/*
 * Provides the dialog plugin's commands open, save and message. Open and save read the chooser
 * options, fill in a start folder and hand the request to a Picker, whose callback turns the
 * chosen paths into the answer. Message shows a modal OK/Cancel box and answers whether OK was
 * pressed. DialogState shares the runtime set by setup, the PickedPaths record and the Picker
 * across the commands, and PickedPaths maps each path text given to the page back to its raw path.
 */
#include "shell/dialog.hpp"

#include <chrono>
#include <filesystem>
#include <memory>
#include <system_error>

#include <gtk/gtk.h>

#include "base/utf8.hpp"

namespace fennimo::shell {
namespace {

struct DialogState {
  // Stays null until setup runs; dialogs opened before that get no parent window.
  Runtime* runtime = nullptr;
  std::shared_ptr<PickedPaths> picked;
  Picker picker;
};

GtkWindow* parent_of(const DialogState& state, const Invocation& call) {
  return state.runtime ? state.runtime->window(call.caller.window_label) : nullptr;
}

// No selection or an empty one answers null. Every path is recorded, but only a multiple open
// answers the array; a save or a single pick answers the first text alone.
Json pick_result(const PickRequest& request, const PickAnswer& answer, PickedPaths& picked) {
  if (!answer || answer->empty()) return nullptr;
  Json texts = Json::array();
  for (const auto& raw : *answer) texts.push_back(picked.remember(raw));
  if (request.multiple && !request.save) return texts;
  return texts.front();
}

bool is_directory(const std::string& path) {
  std::error_code ec;
  // With the error_code form, a missing or unreadable path simply counts as not a folder instead
  // of throwing.
  return std::filesystem::is_directory(path, ec);
}

// The chooser would otherwise open in "Recent", where its Open button stays greyed until the
// user walks to a real folder.
std::string start_folder(const PickRequest& request, const PickedPaths& picked) {
  // Order of choice: the page's default path, then the last picked path if it is a folder (it may
  // name a file), then the home folder, then "/".
  if (!request.default_path.empty()) return request.default_path;
  if (const auto& last = picked.last(); last && is_directory(*last)) return *last;
  const char* home = g_get_home_dir();
  return home ? home : "/";
}

// Reads the chooser options; false after answering an argument error.
bool read_options(const Invocation& call, PickRequest& request, const Respond& respond) {
  const auto options = call.args.find("options");
  // The options map itself is required, but each key inside it is optional and keeps the request's
  // default when it is absent or null.
  if (options == call.args.end() || options->is_null()) {
    respond(failure(missing_argument(call.command, "options")));
    return false;
  }
  if (!options->is_object()) {
    respond(failure(invalid_argument(call.command, "options", *options, "a map")));
    return false;
  }
  const auto text = [&](const char* key, std::string& out) {
    const auto it = options->find(key);
    if (it == options->end() || it->is_null()) return true;
    if (!it->is_string()) {
      // Errors in an inner key are reported under the outer key's name, "options".
      respond(failure(invalid_argument(call.command, "options", *it, "a string")));
      return false;
    }
    out = it->get<std::string>();
    return true;
  };
  const auto flag = [&](const char* key, bool& out) {
    const auto it = options->find(key);
    if (it == options->end() || it->is_null()) return true;
    if (!it->is_boolean()) {
      respond(failure(invalid_argument(call.command, "options", *it, "a boolean")));
      return false;
    }
    out = it->get<bool>();
    return true;
  };
  // The && chain stops at the first bad key, so exactly one error answer is sent and the later
  // keys are never read.
  return text("title", request.title) && text("defaultPath", request.default_path) &&
         flag("directory", request.directory) && flag("multiple", request.multiple);
}

struct PendingPick {
  PickRequest request;
  std::function<void(PickAnswer)> done;
  // Set when the pending pick is made, just before the chooser is shown; the folder cleanup
  // compares the folder's time against it.
  std::filesystem::file_time_type opened = std::filesystem::file_time_type::clock::now();
};

// The desktop's folder chooser makes a folder typed into it that does not exist, whatever its
// create-folders setting, before it answers. Such a folder is empty and younger than the
// chooser; it is removed again, so the answer names no folder and the page says so.
void remove_folder_made_by_chooser(const std::string& path,
                                   std::filesystem::file_time_type opened) {
  namespace fs = std::filesystem;
  std::error_code ec;
  // Any filesystem error leaves the path alone; only an existing, empty folder is a candidate for
  // removal.
  if (!fs::is_directory(path, ec) || !fs::is_empty(path, ec) || ec) return;
  const auto modified = fs::last_write_time(path, ec);
  // A folder last written more than 10 ms before the chooser opened is kept; anything later counts
  // as made by the chooser.
  if (ec || modified < opened - std::chrono::milliseconds(10)) return;
  fs::remove(path, ec);
}

void on_pick_response(GtkNativeDialog* chooser, int response, gpointer data) {
  // Takes back ownership of the PendingPick created when the signal was connected, so it is freed
  // on every response, accepted or not.
  std::unique_ptr<PendingPick> pending(static_cast<PendingPick*>(data));
  PickAnswer answer;
  // Any other response, such as cancel or close, leaves the answer empty, and the page gets null.
  if (response == GTK_RESPONSE_ACCEPT) {
    answer.emplace();
    GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(chooser));
    for (GSList* f = files; f != nullptr; f = f->next) {
      answer->emplace_back(static_cast<const char*>(f->data));
      // The path stays in the answer even when its folder is removed here.
      if (pending->request.directory && !pending->request.save)
        remove_folder_made_by_chooser(answer->back(), pending->opened);
      // GTK hands over each filename and the list itself; both are freed once copied into the
      // answer.
      g_free(f->data);
    }
    g_slist_free(files);
  }
  pending->done(std::move(answer));
  // Dropping the chooser's reference here ends it after the answer has been sent.
  g_object_unref(chooser);
}

void choose_on_desktop(GtkWindow* parent, const PickRequest& request,
                       std::function<void(PickAnswer)> done) {
  // Save takes precedence over directory, so a save request never selects folders.
  const GtkFileChooserAction action = request.save        ? GTK_FILE_CHOOSER_ACTION_SAVE
                                      : request.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                          : GTK_FILE_CHOOSER_ACTION_OPEN;
  GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
      request.title.empty() ? nullptr : request.title.c_str(), parent, action, nullptr, nullptr);
  // Multiple selection is ignored for save, matching how pick_result answers a single text for
  // save.
  gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(chooser),
                                       request.multiple && !request.save);
  // When called through pick, start_folder has already filled default_path, so it always names a
  // place to start.
  gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), request.default_path.c_str());
  // A folder typed into the chooser that does not exist must not be made behind the user's back.
  gtk_file_chooser_set_create_folders(GTK_FILE_CHOOSER(chooser), FALSE);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
  // From here the signal handler owns the PendingPick and frees it when the response arrives.
  g_signal_connect(chooser, "response", G_CALLBACK(on_pick_response),
                   (new PendingPick{request, std::move(done)}));
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

void pick(const DialogState& state, const Invocation& call, PickRequest request, Respond respond) {
  // The chosen start folder is written back into the request, so the picker and the callback both
  // see it.
  request.default_path = start_folder(request, *state.picked);
  state.picker(parent_of(state, call), request,
               [request, respond = std::move(respond), picked = state.picked](PickAnswer answer) {
                 respond(success(pick_result(request, answer, *picked)));
               });
}

void on_message_response(GtkDialog* self, int response, gpointer data) {
  // Takes ownership of the Respond allocated in message_box, freeing it after answering.
  std::unique_ptr<Respond> pending(static_cast<Respond*>(data));
  (*pending)(success(response == GTK_RESPONSE_OK));
  gtk_widget_destroy(GTK_WIDGET(self));
}

void message_box(GtkWindow* parent, const Invocation& call, Respond respond) {
  // A missing or non-string message is an argument error, while a title or kind of the wrong type
  // is ignored rather than rejected.
  const auto message = string_argument(call, "message", respond);
  if (!message) return;
  std::string title, kind;
  if (const auto it = call.args.find("title"); it != call.args.end() && it->is_string())
    title = it->get<std::string>();
  if (const auto it = call.args.find("kind"); it != call.args.end() && it->is_string())
    kind = it->get<std::string>();
  // An absent or unknown kind shows an information box.
  const GtkMessageType type = kind == "error"     ? GTK_MESSAGE_ERROR
                              : kind == "warning" ? GTK_MESSAGE_WARNING
                                                  : GTK_MESSAGE_INFO;
  // The "%s" format keeps percent signs in the message from being read as format directives.
  GtkWidget* box = gtk_message_dialog_new(parent, GTK_DIALOG_MODAL, type, GTK_BUTTONS_OK_CANCEL,
                                          "%s", message->c_str());
  if (!title.empty()) gtk_window_set_title(GTK_WINDOW(box), title.c_str());
  g_signal_connect(box, "response", G_CALLBACK(on_message_response),
                   new Respond(std::move(respond)));
  gtk_widget_show(box);
}

}  // namespace

std::string PickedPaths::remember(const std::string& raw) {
  // The page receives valid UTF-8 text, and the map lets raw_path recover the original bytes when
  // the page sends that text back. A later raw path that gives the same text replaces the earlier
  // one.
  std::string text = lossy_utf8(raw);
  by_text_.insert_or_assign(text, raw);
  last_ = raw;
  return text;
}

std::optional<std::string> PickedPaths::raw_path(std::string_view text) const {
  const auto found = by_text_.find(text);
  if (found == by_text_.end()) return std::nullopt;
  return found->second;
}

Picker desktop_picker() {
  return choose_on_desktop;
}

Plugin dialog_plugin(std::shared_ptr<PickedPaths> picked, Picker picker) {
  auto state = std::make_shared<DialogState>();
  state->picked = std::move(picked);
  state->picker = std::move(picker);
  Plugin plugin;
  plugin.name = "dialog";
  // Setup only records the runtime, which is later used for parent windows; it never stops
  // start-up.
  plugin.setup = [state](Runtime& runtime) -> Result<SetupOutcome> {
    state->runtime = &runtime;
    return SetupOutcome::proceed;
  };
  plugin.commands.emplace("open", [state](const Invocation& call, Respond respond) {
    PickRequest request;
    if (!read_options(call, request, respond)) return;
    pick(*state, call, std::move(request), std::move(respond));
  });
  plugin.commands.emplace("save", [state](const Invocation& call, Respond respond) {
    PickRequest request;
    if (!read_options(call, request, respond)) return;
    request.save = true;
    pick(*state, call, std::move(request), std::move(respond));
  });
  // Message reads no options and does not go through the picker.
  plugin.commands.emplace("message", [state](const Invocation& call, Respond respond) {
    message_box(parent_of(*state, call), call, std::move(respond));
  });
  return plugin;
}

}  // namespace fennimo::shell
