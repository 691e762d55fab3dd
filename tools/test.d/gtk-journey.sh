#!/usr/bin/env bash
# The everyday note loop in the desktop window under Xvfb, with real X input
# (xdotool): from the agent workspace to the notes, a vault made in the
# picker, Ctrl+N, typing with Ctrl+B twice, a [[ link taken from the
# completion list with Enter, Ctrl+P search, typing at once after switching
# notes by Ctrl+Tab and by a click; every result read back from disk.
# Then a dashboard page that has the keyboard: Ctrl+G and Ctrl+P still reach
# the window, and the search's backdrop dims the window down to its last row.
# The next step waits for what a user would see
# first, read off the screen: the words (OCR) and the blinking caret. Not
# AT-SPI: with it on, WebKitGTK 2.50's web process crashes while the editor
# types or scrolls. The last screenshot stays in the build folder
# (gtk-journey.png).
set -uo pipefail
build_dir=$(realpath "${1:-build/dev}")
root=$(cd "$(dirname "$0")/../.." && pwd)
exe="$build_dir/orla-quill"
shot="$build_dir/gtk-journey.png"
if [[ ! -x $exe ]]; then
  echo "gtk-journey: $exe is not built" >&2
  exit 1
fi
for tool in xvfb-run dbus-run-session xdotool import convert tesseract /usr/bin/python3; do
  command -v "$tool" >/dev/null || { echo "gtk-journey: $tool is missing (make deps)" >&2; exit 1; }
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cat >"$work/screen.py" <<'PY'
# What the window shows, read off the screen (OCR and colours), and what the
# disk holds. Every wait is bounded; a wait that ends unmet exits with 1.
#   text SECONDS REGION PHRASE   prints the screen centre of PHRASE once shown
#   caret SECONDS REGION         a blinking caret (the editor has the keyboard)
#   file SECONDS PATH            PATH holds exactly what stdin holds
#   once SECONDS PATH            PATH holds what stdin holds exactly once
#   luma STRIP                   mean brightness (0 to 1) of a strip: "bottom" (the window's last
#                                24 px rows) or "top" (24 px rows below the tab strip)
#   dark SECONDS                 the part right of the sidebar turns dark (the graph shows)
# REGION is "window", or "editor" (right of the sidebar, below the tab strip).
import os, re, subprocess, sys, tempfile, time

WID = os.environ['WID']
SIDEBAR, HEADER = 264, 48
CARET = '#7f73ff'
shot = os.path.join(tempfile.mkdtemp(), 'screen.png')

def geometry():
    out = subprocess.run(['xdotool', 'getwindowgeometry', '--shell', WID], capture_output=True, text=True).stdout
    g = dict(line.split('=', 1) for line in out.split())
    return int(g['X']), int(g['Y']), int(g['WIDTH']), int(g['HEIGHT'])

def grab(region):
    x, y, w, h = geometry()
    if region == 'editor':
        x, y, w, h = x + SIDEBAR, y + HEADER, w - SIDEBAR, h - HEADER
    subprocess.run(['import', '-window', 'root', '-crop', f'{w}x{h}+{x}+{y}', '+repage', shot], check=True, capture_output=True)
    return x, y

def words(region):
    x0, y0 = grab(region)
    # Twice the size and grey: small interface text reads far better.
    big = shot + '.big.png'
    subprocess.run(['convert', shot, '-colorspace', 'Gray', '-resize', '200%', big], check=True, capture_output=True)
    tsv = subprocess.run(['tesseract', big, '-', 'tsv'], capture_output=True, text=True).stdout
    out = []
    for line in tsv.splitlines()[1:]:
        f = line.split('\t')
        if len(f) == 12 and f[11].strip():
            l, t, w, h = (int(v) // 2 for v in f[6:10])
            out.append((f[11].strip(), x0 + l, y0 + t, w, h, (f[2], f[3], f[4])))
    return out

def find_text(region, phrase):
    want = phrase.split()
    got = words(region)
    norm = lambda s: re.sub(r'^\W+|\W+$', '', s)
    for i in range(len(got) - len(want) + 1):
        run = got[i:i + len(want)]
        if len({r[5] for r in run}) == 1 and [norm(r[0]) for r in run] == want:
            left, top = run[0][1], min(r[2] for r in run)
            right, bottom = run[-1][1] + run[-1][3], max(r[2] + r[4] for r in run)
            return (left + right) // 2, (top + bottom) // 2
    return None

def caret_pixels(region):
    grab(region)
    out = subprocess.run(['convert', shot, '-fuzz', '6%', '-fill', 'black', '+opaque', CARET, '-fill', 'white', '-opaque', CARET,
                          '-format', '%[fx:mean*w*h]', 'info:'], capture_output=True, text=True).stdout
    return round(float(out or 0))

def luma(x, y, w, h):
    subprocess.run(['import', '-window', 'root', '-crop', f'{w}x{h}+{x}+{y}', '+repage', shot], check=True, capture_output=True)
    out = subprocess.run(['convert', shot, '-colorspace', 'Gray', '-format', '%[fx:mean]', 'info:'], capture_output=True, text=True).stdout
    return float(out or 1)

def strip(name):
    x, y, w, h = geometry()
    return luma(x, y + h - 24, w, 24) if name == 'bottom' else luma(x, y + HEADER + 8, w, 24)

def until(seconds, probe):
    end = time.monotonic() + float(seconds)
    while True:
        v = probe()
        if v is not None or time.monotonic() > end:
            return v
        time.sleep(0.1)

cmd, args = sys.argv[1], sys.argv[2:]
if cmd == 'text':
    at = until(args[0], lambda: find_text(args[1], args[2]))
    if at is None:
        sys.exit(1)
    print(*at)
elif cmd == 'caret':
    # The caret blinks only in a focused editor: the count of caret-coloured pixels changes.
    seen = set()
    if until(args[0], lambda: seen.add(caret_pixels(args[1])) or (True if len(seen) > 1 else None)) is None:
        sys.exit(1)
elif cmd == 'luma':
    print(f'{strip(args[0]):.3f}')
elif cmd == 'dark':
    def dark():
        x, y, w, h = geometry()
        return True if luma(x + SIDEBAR, y + HEADER, w - SIDEBAR, h - HEADER) < 0.15 else None
    if until(args[0], dark) is None:
        sys.exit(1)
elif cmd in ('file', 'once'):
    seconds, path = args
    want = sys.stdin.read()
    def held():
        try:
            with open(path, encoding='utf-8', newline='') as f:
                return f.read()
        except (OSError, UnicodeDecodeError):
            return None
    ok = (lambda t: t == want) if cmd == 'file' else (lambda t: t is not None and t.count(want) == 1)
    if until(seconds, lambda: True if ok(held()) else None) is None:
        print(f'wanted {want!r}{"" if cmd == "file" else " once"}, on disk {held()!r}')
        sys.exit(1)
PY

cat >"$work/inner.sh" <<'INNER'
set -uo pipefail
exe=$1 work=$2 shot=$3 template=$4
export HOME=$work/home XDG_CONFIG_HOME=$work/home/config XDG_DATA_HOME=$work/home/data
export XDG_CACHE_HOME=$work/home/cache XDG_RUNTIME_DIR=$work/run
# One OCR thread: on a busy machine tesseract's thread pool makes every read take minutes.
export OMP_THREAD_LIMIT=1
mkdir -p "$HOME" "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
log=$work/out.log
pid=
fail() {
  import -window root "$shot" 2>/dev/null
  echo "gtk-journey: expected $1 (screenshot $shot)" >&2
  [[ -n ${2:-} ]] && echo "  $2" >&2
  echo "--- program output"; tail -n 30 "$log"
  [[ -n $pid ]] && kill "$pid" 2>/dev/null
  exit 1
}
screen() { /usr/bin/python3 "$work/screen.py" "$@"; }
# shown WHAT SECONDS REGION PHRASE: the screen centre of PHRASE into $at, or a failure naming WHAT.
shown() { at=$(screen text "$2" "$3" "$4") || fail "$1"; }
caret() { screen caret 20 editor || fail "$1"; }
# click: at the centre of what shown found last.
click() { local x y; read -r x y <<<"$at"; xdotool mousemove --sync "$x" "$y" click 1; }
# file_is WHAT PATH TEXT: PATH holds exactly TEXT within 10 s.
file_is() { local out; out=$(printf '%s' "$3" | screen file 10 "$2") || fail "$1" "$out"; }
# once WHAT PATH TEXT: PATH holds TEXT exactly once within 10 s.
once() { local out; out=$(printf '%s' "$3" | screen once 10 "$2") || fail "$1" "$out"; }
type_keys() { xdotool type --delay 30 -- "$1"; }

start=$(date +%s%N)
"$exe" >"$log" 2>&1 &
pid=$!
WID=$(timeout 30 xdotool search --sync --onlyvisible --name '^ORLA Quill$' | head -n 1)
[[ -n $WID ]] || fail "the window"
export WID
# Xvfb runs no window manager that could activate the window; focus it directly.
xdotool windowfocus --sync "$WID"

# The app starts in the agent workspace; its sidebar button leads to the notes.
shown 'the agent workspace' 60 window 'Quill durchsuchen'
click
# A vault from the picker's own fields.
shown 'the vault picker' 30 window 'New vault'
click
shown 'the vault name field' 30 window 'Name your vault'
type_keys 'Field Notes'
xdotool key Return
shown 'the welcome note of the new vault' 30 editor 'Welcome to ORLA Quill'
welcome=$(find "$HOME" -path '*/Field Notes/Welcome.md' -print -quit)
[[ -n $welcome ]] || fail "the new vault Field Notes on disk"
vault=$(dirname "$welcome")

# Ctrl+N; Down leaves the note's title for its body.
xdotool key ctrl+n
note=$vault/Untitled.md
for _ in $(seq 1 100); do [[ -f $note ]] && break; sleep 0.1; done
[[ -f $note ]] || fail "Untitled.md on disk after Ctrl+N"
caret "the caret in the new note"
xdotool key Down
type_keys '# Harbour log'
xdotool key Return Return
type_keys 'The tide was '
xdotool key ctrl+b
type_keys 'calm'
xdotool key ctrl+b
type_keys ' today, see [[Meeting'
shown 'the completion list offering Meeting notes' 20 editor 'Meeting notes'
xdotool key Return
type_keys ' and the #harbour crew spotted a kittiwake.'
text='# Harbour log

The tide was **calm** today, see [[Meeting notes]] and the #harbour crew spotted a kittiwake.'
file_is 'the typed note on disk' "$note" "$text"

# From the welcome note (Ctrl+Tab), Ctrl+P finds the new word; Enter opens the hit, where typing goes on.
xdotool key ctrl+Tab
shown 'the welcome note again after Ctrl+Tab' 30 editor 'Welcome to ORLA Quill'
# The search field takes the keyboard as it opens (its pale placeholder does not read well).
xdotool key ctrl+p
type_keys 'kittiwake'
# The highlighted word itself does not read well; the words before it do.
shown 'the new note among the hits for kittiwake' 30 window 'harbour crew spotted'
xdotool key Return
shown 'the new note open from its hit' 30 editor 'Harbour log'
caret "the caret in the note opened from its hit"
xdotool key ctrl+End
type_keys ' Seen.'
file_is 'typing in the note opened from its search hit' "$note" "$text Seen."

# Typing at once after switching, by Ctrl+Tab and by a click: every key lands in the note
# switched to, none in the note left, though its editor is not up yet.
xdotool key ctrl+Tab
type_keys 'Quick look.'
once 'the words typed right after Ctrl+Tab in the welcome note' "$welcome" 'Quick look.'
file_is 'the harbour note unchanged by typing after Ctrl+Tab' "$note" "$text Seen."
welcome_text=$(cat "$welcome"; printf x)
shown 'the new note in the tab strip' 20 window 'Untitled'
click
type_keys 'Tally.'
once 'the words typed right after a click on Untitled' "$note" 'Tally.'
file_is 'the welcome note unchanged by typing after the click' "$welcome" "${welcome_text%x}"

# A dashboard page takes the keyboard with a click; the window's shortcuts still work.
cp "$template" "$vault/Harbour board.html"
shown 'the dashboard in the tree' 30 window 'Harbour board'
click
shown 'the dashboard page' 30 editor 'Waiting'
click
xdotool key ctrl+g
screen dark 15 || fail 'the graph after Ctrl+G inside the dashboard page'
xdotool key Escape
shown 'the dashboard page after the graph' 30 editor 'Waiting'
click
# The backdrop dims the whole window, the last rows with the sidebar's footer too.
bottom=$(screen luma bottom)
top=$(screen luma top)
xdotool key ctrl+p ctrl+a
type_keys 'kittiwake'
shown 'the search over the dashboard after Ctrl+P inside it' 30 window 'harbour crew spotted'
dim_bottom=$(screen luma bottom)
dim_top=$(screen luma top)
import -window root "$(dirname "$shot")/gtk-journey-backdrop.png"
awk -v b="$bottom" -v d="$dim_bottom" 'BEGIN { exit !(d < b * 0.8) }' ||
  fail 'the backdrop over the last rows of the window' "brightness $bottom without the search, $dim_bottom with it (top strip $top, $dim_top)"
awk -v b="$top" -v d="$dim_top" 'BEGIN { exit !(d < b * 0.8) }' ||
  fail 'the backdrop over the top of the window' "brightness $top without the search, $dim_top with it"
xdotool key Escape

import -window root "$shot" || fail "a screenshot"
echo "gtk-journey: ok in $(( ($(date +%s%N) - start) / 1000000 )) ms"
kill -TERM "$pid"
wait "$pid"
INNER

rm -f "$shot" "$build_dir/gtk-journey-backdrop.png"
# One pipe for both streams, so every line is out before the script ends.
timeout 600 xvfb-run -a -s "-screen 0 1920x1080x24" dbus-run-session -- \
  bash "$work/inner.sh" "$exe" "$work" "$shot" "$root/web/public/dashboard-templates/orla-quill-projects.html" 2>&1 | grep -v -e "^dbus-daemon" -e "SpiRegistry" -e "Failed to launch bus"
exit "${PIPESTATUS[0]}"
