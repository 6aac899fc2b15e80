// What a desktop's menu and link handling read through GIO: whether the
// entry with the given id shows in the menu and from which file, and which
// entry opens "kalvora" links.
#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>
#include <stdio.h>
#include <string.h>

static const char* file_of(GAppInfo* info) {
  const char* f = G_IS_DESKTOP_APP_INFO(info) ? g_desktop_app_info_get_filename(G_DESKTOP_APP_INFO(info)) : NULL;
  return f ? f : "-";
}

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  GList* all = g_app_info_get_all();
  int found = 0;
  for (GList* l = all; l; l = l->next)
    if (strcmp(g_app_info_get_id(l->data), argv[1]) == 0) {
      printf("menu %s %s\n", g_app_info_should_show(l->data) ? "shown" : "hidden", file_of(l->data));
      found = 1;
    }
  if (!found) printf("menu absent -\n");
  GAppInfo* handler = g_app_info_get_default_for_type("x-scheme-handler/kalvora", FALSE);
  printf("handler %s %s\n", handler ? g_app_info_get_id(handler) : "none", handler ? file_of(handler) : "-");
  return 0;
}
