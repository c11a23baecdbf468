/* Writes a CSV of many rows quickly, for the smoke test: a header, then rows of an id, a
 * name, an amount, a date and time, a flag and a comment. Usage: gen_rows <path> <rows>. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Writes the decimal digits with no terminating null and returns the position after them.
   Remainders come out last digit first, so they are gathered and then copied in reverse: 407 is
   gathered as 7, 0, 4. */
static char *put_uint(char *out, unsigned long long value) {
    char digits[24];
    int n = 0;
    /* The body runs at least once, so zero still gives one digit. */
    do {
        digits[n++] = (char)('0' + value % 10);
        value /= 10;
    } while (value != 0);
    while (n > 0)
        *out++ = digits[--n];
    return out;
}

/* Leaves out the terminating null and returns the new end, so that calls can follow one another. */
static char *put_text(char *out, const char *text) {
    size_t len = strlen(text);
    memcpy(out, text, len);
    return out + len;
}

int main(int argc, char **argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: %s <path> <rows>\n", argv[0]);
        return 2;
    }
    FILE *file = fopen(argv[1], "wb");
    if (file == NULL) {
        perror(argv[1]);
        return 1;
    }
    static const char *names[] = {"Alice", "Bruno", "Chloé", "Dario", "Émile", "Farah"};
    static const char *comments[] = {"ok", "à vérifier", "urgent", "rien à signaler"};
    static char buffer[1 << 20];
    const unsigned long long rows = strtoull(argv[2], NULL, 10);
    char *out = put_text(buffer, "id,nom,montant,date,actif,commentaire\n");
    for (unsigned long long i = 0; i < rows; ++i) {
        /* The row code below does not check for room, so 256 bytes, more than the longest row
           takes, are kept free before each row. */
        if (out > buffer + sizeof buffer - 256) {
            fwrite(buffer, 1, (size_t)(out - buffer), file);
            out = buffer;
        }
        out = put_uint(out, i + 1);
        *out++ = ',';
        out = put_text(out, names[i % 6]);
        *out++ = ',';
        /* 7919 shares no factor with 100000, so the whole part does not repeat in the first 100000
           rows. For i = 13 it is 102947 % 100000 = 2947. */
        out = put_uint(out, (i * 7919) % 100000);
        *out++ = '.';
        /* Gives 10 to 99, so the decimals have two digits without padding. */
        out = put_uint(out, 10 + i % 90);
        out = put_text(out, ",2024-");
        *out++ = (char)('0' + (i % 12 + 1) / 10);
        *out++ = (char)('0' + (i % 12 + 1) % 10);
        *out++ = '-';
        *out++ = (char)('0' + (i % 28 + 1) / 10);
        *out++ = (char)('0' + (i % 28 + 1) % 10);
        *out++ = ' ';
        *out++ = (char)('0' + (i % 24) / 10);
        *out++ = (char)('0' + (i % 24) % 10);
        out = put_text(out, ":30:00");
        out = put_text(out, i % 3 == 0 ? ",true," : ",false,");
        out = put_text(out, comments[i % 4]);
        *out++ = '\n';
    }
    /* Writes the rows since the last flush, or the header alone when no rows were asked for. */
    fwrite(buffer, 1, (size_t)(out - buffer), file);
    if (fclose(file) != 0) {
        perror(argv[1]);
        return 1;
    }
    return 0;
}
