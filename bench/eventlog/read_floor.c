/* The cost of reading a journal through sd-journal alone: every entry of
 * every file, every field enumerated (as the Eventlog module reads them),
 * nothing checked. Prints the entries and the bytes of field data read, so
 * the compiler cannot drop the loop.
 *
 * usage: read_floor FILE...
 */
#include <stdio.h>
#include <systemd/sd-journal.h>

int main(int argc, char** argv) {
  long entries = 0, bytes = 0;
  for (int a = 1; a < argc; a++) {
    const char* files[2] = {argv[a], NULL};
    sd_journal* j = NULL;
    if (sd_journal_open_files(&j, files, 0) < 0) {
      fprintf(stderr, "read_floor: cannot open %s\n", argv[a]);
      return 1;
    }
    sd_journal_set_data_threshold(j, 8192);
    const void* data;
    size_t length;
    while (sd_journal_next(j) > 0) {
      entries++;
      SD_JOURNAL_FOREACH_DATA(j, data, length) bytes += (long)length;
    }
    sd_journal_close(j);
  }
  printf("%ld entries, %ld bytes of fields\n", entries, bytes);
  return 0;
}
