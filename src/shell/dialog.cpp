#include "shell/dialog.hpp"

#include <gtk/gtk.h>

#include <memory>

namespace fennimo::shell {
namespace {

PickOverride& pick_override() {
  static PickOverride instance;
  return instance;
}

struct DialogState {
  Runtime* runtime = nullptr;
};

GtkWindow* parent_of(const DialogState& state, const Invocation& call) {
  return state.runtime ? state.runtime->window(call.caller.window_label) : nullptr;
}

Json pick_result(const PickRequest& request, const PickAnswer& answer) {
  if (!answer || answer->empty()) return nullptr;
  if (request.multiple && !request.save) return Json(*answer);
  return Json(answer->front());
}

// Reads the chooser options; false after answering an argument error.
bool read_options(const Invocation& call, PickRequest& request, const Respond& respond) {
  const auto options = call.args.find("options");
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
  return text("title", request.title) && text("defaultPath", request.default_path) &&
         flag("directory", request.directory) && flag("multiple", request.multiple);
}

struct PendingPick {
  PickRequest request;
  Respond respond;
};

void on_pick_response(GtkNativeDialog* chooser, int response, gpointer data) {
  std::unique_ptr<PendingPick> pending(static_cast<PendingPick*>(data));
  PickAnswer answer;
  if (response == GTK_RESPONSE_ACCEPT) {
    answer.emplace();
    GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(chooser));
    for (GSList* f = files; f != nullptr; f = f->next) {
      answer->emplace_back(static_cast<const char*>(f->data));
      g_free(f->data);
    }
    g_slist_free(files);
  }
  pending->respond(success(pick_result(pending->request, answer)));
  g_object_unref(chooser);
}

void pick(GtkWindow* parent, PickRequest request, Respond respond) {
  if (const auto& override = pick_override()) {
    respond(success(pick_result(request, override(request))));
    return;
  }
  const GtkFileChooserAction action = request.save        ? GTK_FILE_CHOOSER_ACTION_SAVE
                                      : request.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                          : GTK_FILE_CHOOSER_ACTION_OPEN;
  GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
      request.title.empty() ? nullptr : request.title.c_str(), parent, action, nullptr, nullptr);
  gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(chooser),
                                       request.multiple && !request.save);
  if (!request.default_path.empty())
    gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), request.default_path.c_str());
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
  g_signal_connect(chooser, "response", G_CALLBACK(on_pick_response),
                   (new PendingPick{std::move(request), std::move(respond)}));
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

void on_message_response(GtkDialog* self, int response, gpointer data) {
  std::unique_ptr<Respond> pending(static_cast<Respond*>(data));
  (*pending)(success(response == GTK_RESPONSE_OK));
  gtk_widget_destroy(GTK_WIDGET(self));
}

void message_box(GtkWindow* parent, const Invocation& call, Respond respond) {
  const auto message = string_argument(call, "message", respond);
  if (!message) return;
  std::string title, kind;
  if (const auto it = call.args.find("title"); it != call.args.end() && it->is_string())
    title = it->get<std::string>();
  if (const auto it = call.args.find("kind"); it != call.args.end() && it->is_string())
    kind = it->get<std::string>();
  const GtkMessageType type = kind == "error"     ? GTK_MESSAGE_ERROR
                              : kind == "warning" ? GTK_MESSAGE_WARNING
                                                  : GTK_MESSAGE_INFO;
  GtkWidget* box = gtk_message_dialog_new(parent, GTK_DIALOG_MODAL, type, GTK_BUTTONS_OK_CANCEL,
                                          "%s", message->c_str());
  if (!title.empty()) gtk_window_set_title(GTK_WINDOW(box), title.c_str());
  g_signal_connect(box, "response", G_CALLBACK(on_message_response), new Respond(std::move(respond)));
  gtk_widget_show(box);
}

}  // namespace

void set_pick_override(PickOverride pick) { pick_override() = std::move(pick); }

Plugin dialog_plugin() {
  auto state = std::make_shared<DialogState>();
  Plugin plugin;
  plugin.name = "dialog";
  plugin.setup = [state](Runtime& runtime) -> Result<SetupOutcome> {
    state->runtime = &runtime;
    return SetupOutcome::proceed;
  };
  plugin.commands.emplace("open", [state](const Invocation& call, Respond respond) {
    PickRequest request;
    if (!read_options(call, request, respond)) return;
    pick(parent_of(*state, call), std::move(request), std::move(respond));
  });
  plugin.commands.emplace("save", [state](const Invocation& call, Respond respond) {
    PickRequest request;
    if (!read_options(call, request, respond)) return;
    request.save = true;
    pick(parent_of(*state, call), std::move(request), std::move(respond));
  });
  plugin.commands.emplace("message", [state](const Invocation& call, Respond respond) {
    message_box(parent_of(*state, call), call, std::move(respond));
  });
  return plugin;
}

}  // namespace fennimo::shell
