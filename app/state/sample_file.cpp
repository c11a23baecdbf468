/*
 * Holds a sample CSV in the program and, on request, writes it to a private directory and opens it
 * like a file of the user's. Control runs from choosing a directory, through checking its owner
 * and mode, to writing the bytes and handing the path to open_file. Each step before that returns
 * an IoError made from errno or an error code, and the first failure that leaves no directory or
 * no complete file ends the chain as a message in the application's state. The directory must be
 * checked before the file is created in it, since the file's name is fixed and could otherwise be
 * prepared by another user.
 */
#include "app/state/sample_file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "app/state/viewer_app.h"

namespace ostrany {

namespace {

// 200 sales records of 2024: distinct amounts with two decimals, dates repeated now and then,
// every product, country and status between 24 and 54 times. The literal starts with a line
// feed so that the header line stands on a line of its own here.
constexpr char SAMPLE_TEXT[] = R"csv(
date,produit,montant,pays,statut
2024-12-13,Casque,100.94,BE,remboursé
2024-12-23,Casque,15.47,LU,échec
2024-09-21,Clavier,58.52,LU,échec
2024-11-10,Casque,59.71,CH,payé
2024-10-24,Casque,80.09,FR,remboursé
2024-09-02,Écran,145.99,LU,échec
2024-05-23,Webcam,17.05,DE,en attente
2024-08-29,Casque,127.61,IT,échec
2024-06-01,Webcam,64.39,DE,remboursé
2024-07-17,Casque,63.64,IT,remboursé
2024-05-19,Casque,61.78,BE,remboursé
2024-06-25,Webcam,32.76,FR,remboursé
2024-09-08,Clavier,145.80,CH,échec
2024-06-11,Souris,196.15,CH,remboursé
2024-04-23,Casque,122.77,IT,remboursé
2024-07-24,Écran,126.28,ES,échec
2024-03-31,Écran,137.73,ES,échec
2024-11-08,Casque,68.05,BE,remboursé
2024-09-18,Casque,91.14,IT,échec
2024-06-17,Écran,50.77,BE,remboursé
2024-07-26,Casque,16.88,CH,en attente
2024-02-22,Disque SSD,193.11,DE,en attente
2024-01-14,Souris,73.48,FR,remboursé
2024-12-16,Casque,93.32,IT,échec
2024-06-04,Disque SSD,82.53,DE,remboursé
2024-11-13,Casque,125.39,IT,échec
2024-12-11,Souris,190.80,BE,remboursé
2024-03-21,Webcam,127.67,IT,payé
2024-12-12,Clavier,102.75,CH,payé
2024-08-26,Casque,52.24,IT,remboursé
2024-06-04,Clavier,191.35,IT,en attente
2024-10-10,Écran,34.00,IT,en attente
2024-01-08,Webcam,26.72,DE,en attente
2024-05-28,Webcam,35.61,FR,échec
2024-12-02,Souris,8.57,DE,payé
2024-03-21,Disque SSD,186.50,BE,en attente
2024-12-12,Casque,45.63,CH,remboursé
2024-01-03,Webcam,47.43,BE,payé
2024-12-03,Écran,26.68,FR,remboursé
2024-06-19,Clavier,19.50,ES,remboursé
2024-05-17,Disque SSD,96.18,LU,remboursé
2024-02-16,Écran,10.06,IT,en attente
2024-02-06,Souris,23.60,FR,payé
2024-12-17,Clavier,83.58,ES,remboursé
2024-08-09,Casque,188.65,ES,payé
2024-08-24,Écran,94.49,DE,remboursé
2024-02-01,Disque SSD,199.86,IT,remboursé
2024-08-10,Souris,79.45,ES,échec
2024-02-20,Webcam,117.53,CH,payé
2024-02-03,Disque SSD,134.49,CH,remboursé
2024-03-14,Clavier,29.21,CH,en attente
2024-08-24,Disque SSD,106.75,CH,en attente
2024-03-22,Disque SSD,181.26,FR,échec
2024-07-26,Clavier,71.91,ES,en attente
2024-06-18,Webcam,135.77,FR,en attente
2024-09-02,Webcam,5.69,LU,en attente
2024-08-17,Disque SSD,199.58,IT,en attente
2024-04-08,Clavier,16.35,ES,remboursé
2024-11-12,Écran,42.45,ES,remboursé
2024-07-22,Écran,111.64,IT,remboursé
2024-07-28,Souris,17.95,ES,échec
2024-10-27,Clavier,24.37,CH,remboursé
2024-09-21,Écran,151.37,FR,échec
2024-04-06,Écran,43.37,IT,payé
2024-02-18,Clavier,162.58,DE,en attente
2024-11-15,Écran,167.24,ES,échec
2024-10-25,Souris,195.32,BE,en attente
2024-12-08,Écran,169.00,FR,échec
2024-10-29,Écran,13.18,FR,en attente
2024-01-25,Clavier,113.72,BE,échec
2024-02-16,Clavier,154.51,IT,en attente
2024-10-09,Disque SSD,66.70,IT,payé
2024-03-27,Casque,180.72,CH,échec
2024-06-07,Souris,49.08,CH,en attente
2024-10-08,Souris,15.30,CH,échec
2024-03-08,Webcam,12.81,LU,payé
2024-12-01,Webcam,124.48,DE,remboursé
2024-03-16,Clavier,68.88,DE,remboursé
2024-07-10,Disque SSD,52.04,IT,en attente
2024-12-26,Souris,162.86,ES,payé
2024-07-15,Disque SSD,149.70,ES,payé
2024-07-06,Écran,110.86,DE,échec
2024-08-25,Écran,194.28,LU,en attente
2024-12-06,Clavier,147.42,LU,payé
2024-09-29,Écran,90.72,LU,en attente
2024-08-06,Clavier,170.67,DE,en attente
2024-11-30,Souris,192.65,BE,payé
2024-03-16,Souris,21.67,BE,en attente
2024-09-02,Souris,55.75,CH,remboursé
2024-03-08,Disque SSD,129.70,ES,échec
2024-10-14,Webcam,86.37,CH,remboursé
2024-07-17,Casque,178.50,BE,payé
2024-08-18,Clavier,81.71,FR,payé
2024-10-15,Casque,35.17,ES,en attente
2024-06-27,Casque,25.21,DE,remboursé
2024-08-15,Clavier,99.25,CH,remboursé
2024-04-10,Souris,64.86,ES,échec
2024-04-08,Clavier,15.36,IT,en attente
2024-01-16,Clavier,118.63,DE,échec
2024-09-12,Casque,59.07,FR,remboursé
2024-03-25,Souris,48.13,BE,payé
2024-10-12,Écran,132.13,FR,payé
2024-11-25,Disque SSD,27.95,ES,en attente
2024-05-07,Écran,13.16,ES,remboursé
2024-07-17,Casque,142.30,FR,remboursé
2024-12-11,Webcam,177.71,BE,échec
2024-12-16,Écran,46.61,DE,échec
2024-04-04,Clavier,149.63,LU,échec
2024-10-03,Casque,111.50,LU,échec
2024-10-15,Souris,197.43,BE,en attente
2024-06-18,Disque SSD,33.04,IT,en attente
2024-12-21,Écran,181.88,ES,échec
2024-12-13,Webcam,119.59,LU,payé
2024-12-25,Webcam,177.88,CH,en attente
2024-09-24,Webcam,171.18,CH,en attente
2024-06-22,Webcam,56.66,FR,remboursé
2024-04-26,Webcam,96.76,BE,en attente
2024-11-25,Écran,61.23,IT,payé
2024-01-25,Casque,28.64,CH,échec
2024-07-24,Webcam,89.48,BE,remboursé
2024-07-13,Écran,144.86,LU,échec
2024-04-28,Écran,160.92,FR,payé
2024-05-04,Souris,88.41,DE,en attente
2024-05-26,Disque SSD,37.16,ES,échec
2024-07-01,Clavier,34.56,DE,échec
2024-03-02,Souris,136.53,FR,échec
2024-01-29,Casque,156.66,LU,remboursé
2024-01-06,Écran,100.90,ES,en attente
2024-11-28,Souris,111.59,FR,échec
2024-04-02,Casque,110.04,LU,payé
2024-08-24,Écran,53.63,ES,échec
2024-09-15,Webcam,181.01,IT,en attente
2024-08-12,Casque,122.81,LU,payé
2024-06-22,Casque,32.48,DE,échec
2024-04-05,Souris,162.59,FR,payé
2024-01-07,Webcam,133.94,ES,en attente
2024-07-28,Écran,38.23,FR,échec
2024-04-11,Disque SSD,24.02,LU,remboursé
2024-08-31,Disque SSD,69.27,LU,remboursé
2024-04-08,Écran,47.76,DE,en attente
2024-05-08,Casque,176.16,ES,remboursé
2024-08-15,Clavier,110.81,DE,en attente
2024-09-04,Casque,17.78,LU,échec
2024-04-07,Clavier,165.05,BE,payé
2024-03-27,Clavier,149.39,ES,en attente
2024-07-27,Souris,83.77,LU,échec
2024-01-21,Disque SSD,24.97,IT,remboursé
2024-09-24,Casque,73.37,FR,payé
2024-12-03,Disque SSD,110.77,FR,payé
2024-11-16,Casque,117.81,BE,échec
2024-05-17,Écran,165.62,CH,payé
2024-07-26,Clavier,150.97,CH,en attente
2024-01-20,Casque,63.03,IT,en attente
2024-03-11,Disque SSD,65.26,ES,remboursé
2024-06-28,Écran,136.15,IT,remboursé
2024-01-13,Webcam,156.96,IT,payé
2024-03-15,Clavier,33.47,CH,échec
2024-07-03,Webcam,74.18,IT,échec
2024-08-08,Souris,156.84,DE,payé
2024-07-01,Casque,48.91,FR,payé
2024-06-10,Casque,41.47,IT,remboursé
2024-09-27,Disque SSD,134.14,CH,en attente
2024-06-19,Webcam,131.40,LU,payé
2024-02-21,Webcam,130.93,BE,échec
2024-02-10,Clavier,131.85,IT,remboursé
2024-06-16,Webcam,110.85,BE,échec
2024-02-06,Webcam,134.43,CH,échec
2024-09-15,Souris,27.06,LU,échec
2024-02-03,Clavier,147.89,LU,payé
2024-01-24,Clavier,103.92,LU,en attente
2024-04-16,Clavier,37.42,BE,en attente
2024-03-02,Écran,189.34,LU,en attente
2024-11-08,Clavier,64.99,FR,payé
2024-09-24,Webcam,127.02,CH,en attente
2024-06-15,Casque,63.78,ES,échec
2024-08-24,Casque,60.75,CH,en attente
2024-12-23,Casque,75.48,CH,échec
2024-03-07,Souris,150.77,DE,payé
2024-07-29,Écran,107.65,BE,échec
2024-11-10,Disque SSD,185.98,IT,payé
2024-08-09,Clavier,31.86,ES,payé
2024-01-17,Écran,186.49,IT,en attente
2024-11-04,Disque SSD,35.56,DE,remboursé
2024-06-17,Casque,178.15,IT,remboursé
2024-03-28,Disque SSD,20.99,DE,échec
2024-08-05,Casque,79.00,ES,payé
2024-10-03,Écran,143.57,FR,payé
2024-02-14,Casque,191.24,BE,remboursé
2024-04-07,Souris,196.72,BE,en attente
2024-09-11,Casque,183.69,IT,en attente
2024-08-31,Écran,50.90,IT,payé
2024-06-12,Disque SSD,158.41,FR,échec
2024-03-16,Souris,21.41,CH,en attente
2024-10-16,Écran,12.74,FR,payé
2024-05-08,Disque SSD,175.31,FR,payé
2024-12-19,Souris,169.81,CH,payé
2024-12-24,Webcam,58.24,BE,remboursé
2024-05-22,Webcam,174.14,ES,échec
2024-07-04,Disque SSD,126.76,DE,en attente
2024-08-20,Casque,153.05,DE,échec
)csv";

}  // namespace

// Starts one byte in to drop the leading line feed, and is two shorter than the array: that line
// feed and the terminating NUL, which sizeof counts. For a literal "\nab\n", sizeof is 5 and the
// view holds the 3 bytes "ab\n", so the last record keeps its line end.
const std::string_view SAMPLE_CSV(SAMPLE_TEXT + 1, sizeof SAMPLE_TEXT - 2);

namespace {

// A directory only this user can write into: a link, another user's directory or one that
// others may write into is refused rather than trusted.
std::expected<void, IoError> check_private_directory(const std::filesystem::path& directory) {
    // lstat describes a link itself, where stat would describe its target and let a link to a
    // suitable directory pass.
    struct stat st {};
    if (::lstat(directory.c_str(), &st) != 0)
        return std::unexpected(IoError::from_errno(errno));
    // Tested before the directory check so that a link is reported as ELOOP; lstat never shows a
    // link as a directory, so ENOTDIR would be returned otherwise.
    if (S_ISLNK(st.st_mode))
        return std::unexpected(IoError::from_errno(ELOOP));
    if (!S_ISDIR(st.st_mode))
        return std::unexpected(IoError::from_errno(ENOTDIR));
    // The mask covers read, write and search permission for group and others, so access without
    // writing is refused too: 0755 & 077 leaves 055 and fails, 0700 & 077 leaves 0 and passes. The
    // effective user is compared because new files are created under that identity.
    if (st.st_uid != ::geteuid() || (st.st_mode & 077) != 0)
        return std::unexpected(IoError::from_errno(EACCES));
    return {};
}

// $XDG_RUNTIME_DIR when it is set and private; else "ostrany-{uid}" in the temporary
// directory, made private when it does not exist yet.
std::expected<std::filesystem::path, IoError> sample_directory() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    // An empty or relative value is passed over, as a relative one would depend on the working
    // directory. A directory that fails the check is not an error here: its reason is dropped and
    // the temporary directory is tried instead.
    if (runtime != nullptr && runtime[0] == '/' && check_private_directory(runtime))
        return std::filesystem::path(runtime);
    // The overload taking an error code reports a missing temporary directory through it instead
    // of throwing.
    std::error_code error;
    const std::filesystem::path temporary = std::filesystem::temp_directory_path(error);
    if (error)
        return std::unexpected(IoError::from_errno(error.value()));
    // The user's number keeps users who share one temporary directory apart: user 1000 gets
    // "ostrany-1000".
    std::filesystem::path directory = temporary / fmt::format("ostrany-{}", ::geteuid());
    // Creating first and accepting EEXIST lets later calls reuse the directory, with no gap
    // between a test for existence and the creation. The umask can only remove bits from 0700, so
    // group and others never gain access.
    if (::mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST)
        return std::unexpected(IoError::from_errno(errno));
    // Needed even after mkdir, because EEXIST says only that something has this name: it may be a
    // link, a plain file or another user's directory. Unlike for the runtime directory, a failure
    // here is final.
    if (auto checked = check_private_directory(directory); !checked)
        return std::unexpected(checked.error());
    return directory;
}

}  // namespace

std::expected<std::filesystem::path, IoError> write_sample_file() {
    auto directory = sample_directory();
    if (!directory)
        return std::unexpected(directory.error());
    // The name is fixed, so repeated calls rewrite one file rather than piling up copies.
    std::filesystem::path path = *directory / SAMPLE_FILE_NAME;

    // O_TRUNC empties an earlier sample, including changes made to it. O_NOFOLLOW makes the open
    // fail if the last component is a link, but does not look at the directories before it; those
    // rest on sample_directory. The mode 0600 applies only when the file is created.
    const int fd =
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return std::unexpected(IoError::from_errno(errno));
    std::string_view rest = SAMPLE_CSV;
    // One write may take only part of the bytes, so the loop goes on with what is left: if 4 of 10
    // bytes are taken, the next call offers the remaining 6.
    while (!rest.empty()) {
        const ssize_t written = ::write(fd, rest.data(), rest.size());
        // A signal arrived before anything was written, so the same bytes are offered again.
        if (written < 0 && errno == EINTR)
            continue;
        if (written < 0) {
            // Saved first, because close may overwrite errno and hide why the write failed.
            const int err = errno;
            ::close(fd);
            return std::unexpected(IoError::from_errno(err));
        }
        rest.remove_prefix(static_cast<size_t>(written));
    }
    // Some file systems report a failed write only at close, so the path is returned only after
    // close succeeds.
    if (::close(fd) != 0)
        return std::unexpected(IoError::from_errno(errno));
    return path;
}

void open_sample_file(ViewerApp& app) {
    auto written = write_sample_file();
    // On failure the function returns before open_file, so the documents already open are left
    // alone.
    if (!written) {
        app.error_message = "Impossible de créer le fichier d'exemple : " + written.error().message;
        return;
    }
    // The path exists only on success, which the test above has established; it is moved out, and
    // the result is not read again.
    open_file(app, std::move(*written));
}

}  // namespace ostrany
