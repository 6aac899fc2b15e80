// What libappimage, a reader of AppImages that is not ours, makes of a file:
// its type, where its payload starts and the files it lists, one a line.
#include <appimage/appimage.h>
#include <stdio.h>

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: appimage_check FILE\n");
    return 2;
  }
  printf("type %d\n", appimage_get_type(argv[1], false));
  printf("offset %lld\n", (long long)appimage_get_payload_offset(argv[1]));
  char** files = appimage_list_files(argv[1]);
  for (char** f = files; f && *f; ++f) printf("file %s\n", *f);
  appimage_string_list_free(files);
  return 0;
}
