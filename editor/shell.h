#pragma once
// The editor's road to the desktop: a file dialog, web pages in the default browser and folders in the
// file manager. Each runs as a helper program started without a shell, so the host's main thread never
// waits for it; children are reaped as they end.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace padloom {

struct FileDialogRequest {
  unsigned long owner = 0;  // the editor's X window, 0 for none
  std::string title;
  std::string filter_name;
  std::vector<std::string> patterns;  // "*.wav", ...
  bool multiple = false;
  std::string start_folder;  // empty: the helper's own choice
};

// One open file dialog. Ending the object ends a dialog still open.
class FileDialog {
 public:
  virtual ~FileDialog() = default;
  // Reads what the helper wrote so far without waiting; true once it has ended, with the chosen files
  // in paths (empty when cancelled or failed).
  virtual bool Poll(std::vector<std::string>& paths) = 0;
};

// Starts the dialog with zenity, else kdialog; null when neither can be started.
std::unique_ptr<FileDialog> StartFileDialog(const FileDialogRequest& request);

// True for an address the default browser may be given: http or https with a host, and no bytes that
// could be read as something else (controls, blanks).
bool IsWebAddress(std::string_view url);
// Opens a web address in the default browser; false when the address is refused or no helper started.
bool OpenUrl(const std::string& url);
// Opens an existing folder (links followed) in the file manager; false for anything else.
bool ShowInExplorer(const std::string& folder);

// Reaps helpers that have ended; the editor calls it every frame.
void ReapHelpers();

// The argument vectors and output reading of the two dialog helpers.
std::vector<std::string> ZenityArguments(const FileDialogRequest& request);
std::vector<std::string> KdialogArguments(const FileDialogRequest& request);
// One path per line; blank lines and a trailing line break are dropped.
std::vector<std::string> ParseChosenFiles(std::string_view output);

}  // namespace padloom
