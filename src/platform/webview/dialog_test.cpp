// The start-up failure window as the toolkit builds it on the test display: what a person
// reads first, and where the error's own text waits.
#include "platform/webview/dialog.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/webview/dialog_internal.h"

namespace kestrova::webview {
namespace {

using ::testing::ElementsAre;

// The texts of the message area as a person sees them, in order: labels that are shown, and
// a disclosure as "[+] <its label>" (closed) or "[-] <its label>" followed by what it holds
// (open).
void seenTexts(GtkWidget* w, std::vector<std::string>& out) {
  if (!gtk_widget_get_visible(w)) return;
  if (GTK_IS_EXPANDER(w)) {
    const bool open = gtk_expander_get_expanded(GTK_EXPANDER(w));
    const char* label = gtk_expander_get_label(GTK_EXPANDER(w));
    out.push_back(std::string(open ? "[-] " : "[+] ") + (label ? label : ""));
    GtkWidget* child = gtk_bin_get_child(GTK_BIN(w));
    if (open && child != nullptr) seenTexts(child, out);
    return;
  }
  if (GTK_IS_LABEL(w)) {
    const char* text = gtk_label_get_text(GTK_LABEL(w));
    if (text != nullptr && *text != '\0') out.emplace_back(text);
    return;
  }
  if (GTK_IS_CONTAINER(w)) {
    GList* children = gtk_container_get_children(GTK_CONTAINER(w));
    for (GList* c = children; c != nullptr; c = c->next) seenTexts(GTK_WIDGET(c->data), out);
    g_list_free(children);
  }
}

TEST(FailureDialogTest, TheAdviceComesFirstAndTheErrorWaitsUnderDetails) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display";
  const FailureMessage m{
      "Kestrova could not start",
      "Data directory: mkdir /home/ann/.local/share/kestrova: permission denied",
      "Kestrova may not write to /home/ann/.local/share/kestrova. Make sure your account owns "
      "that folder and may write to it, then start Kestrova again."};
  GtkWidget* dlg = internal::NewFailureDialog(m);
  ASSERT_NE(dlg, nullptr);
  GtkWidget* area = gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(dlg));
  std::vector<std::string> seen;
  seenTexts(area, seen);
  EXPECT_THAT(seen, ElementsAre(m.title, m.advice, "[+] Details"));

  // Opened, the disclosure shows the error as it was, to be copied for whoever helps.
  GtkWidget* details = nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(area));
  for (GList* c = children; c != nullptr; c = c->next) {
    if (GTK_IS_EXPANDER(c->data)) details = GTK_WIDGET(c->data);
  }
  g_list_free(children);
  ASSERT_NE(details, nullptr);
  gtk_expander_set_expanded(GTK_EXPANDER(details), TRUE);
  seen.clear();
  seenTexts(area, seen);
  EXPECT_THAT(seen, ElementsAre(m.title, m.advice, "[-] Details", m.reason));
  GtkWidget* reason = gtk_bin_get_child(GTK_BIN(details));
  ASSERT_TRUE(GTK_IS_LABEL(reason));
  EXPECT_TRUE(gtk_label_get_selectable(GTK_LABEL(reason)));
  gtk_widget_destroy(dlg);
  while (gtk_events_pending()) gtk_main_iteration();
}

}  // namespace
}  // namespace kestrova::webview
