#include "platform/webview/dialog.h"

#include <gtk/gtk.h>

namespace kestrova::webview {

bool ShowFailure(const FailureMessage& m) {
  if (!gtk_init_check(nullptr, nullptr)) return false;
  GtkWidget* dlg = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR,
                                          GTK_BUTTONS_CLOSE, "%s", m.title.c_str());
  gtk_window_set_title(GTK_WINDOW(dlg), m.title.c_str());
  // The texts go through "%s": an error's text may hold markup or format characters.
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dlg), "%s\n\n%s", m.reason.c_str(),
                                           m.advice.c_str());
  gtk_window_set_position(GTK_WINDOW(dlg), GTK_WIN_POS_CENTER);
  gtk_window_set_keep_above(GTK_WINDOW(dlg), TRUE);
  gtk_dialog_run(GTK_DIALOG(dlg));
  gtk_widget_destroy(dlg);
  while (gtk_events_pending()) gtk_main_iteration();
  return true;
}

}  // namespace kestrova::webview
