#include "platform/webview/dialog.h"

#include <gtk/gtk.h>

#include "platform/webview/dialog_internal.h"

namespace kestrova::webview {

namespace internal {

GtkWidget* NewFailureDialog(const FailureMessage& m) {
  GtkWidget* dlg = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR,
                                          GTK_BUTTONS_CLOSE, "%s", m.title.c_str());
  gtk_window_set_title(GTK_WINDOW(dlg), m.title.c_str());
  // What the person can do comes first; the error's own text, which only whoever helps them
  // can read, waits under a disclosure. The texts go through "%s" and plain labels: an
  // error's text may hold markup or format characters.
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dlg), "%s", m.advice.c_str());
  GtkWidget* details = gtk_expander_new("Details");
  GtkWidget* reason = gtk_label_new(m.reason.c_str());
  gtk_label_set_line_wrap(GTK_LABEL(reason), TRUE);
  gtk_label_set_selectable(GTK_LABEL(reason), TRUE);
  gtk_label_set_xalign(GTK_LABEL(reason), 0);
  gtk_container_add(GTK_CONTAINER(details), reason);
  gtk_container_add(GTK_CONTAINER(gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(dlg))),
                    details);
  gtk_widget_show_all(details);
  // The disclosure is not where a person starts: the keyboard starts on the close button.
  if (GtkWidget* close = gtk_dialog_get_widget_for_response(GTK_DIALOG(dlg), GTK_RESPONSE_CLOSE))
    gtk_widget_grab_focus(close);
  gtk_window_set_position(GTK_WINDOW(dlg), GTK_WIN_POS_CENTER);
  gtk_window_set_keep_above(GTK_WINDOW(dlg), TRUE);
  return dlg;
}

}  // namespace internal

bool ShowFailure(const FailureMessage& m) {
  if (!gtk_init_check(nullptr, nullptr)) return false;
  GtkWidget* dlg = internal::NewFailureDialog(m);
  gtk_dialog_run(GTK_DIALOG(dlg));
  gtk_widget_destroy(dlg);
  while (gtk_events_pending()) gtk_main_iteration();
  return true;
}

}  // namespace kestrova::webview
