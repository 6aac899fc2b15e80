# A Qt text widget as a typing target: a main window with a menu bar (File,
# Edit: where a lone Alt tap sends the keyboard) over a QTextEdit. Standard
# output, one line each, as textwin.c writes them:
#   ready 0xWINDOW    shown, the text widget focused
#   text BASE64 MS    the whole content, UTF-8, after a change
import base64
import sys
import time

from PyQt5.QtCore import QTimer
from PyQt5.QtWidgets import QApplication, QMainWindow, QTextEdit


def say(line):
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


app = QApplication(sys.argv)
app.setStyle("Fusion")  # the style of a plain Qt desktop; it moves to the menu bar on a lone Alt
window = QMainWindow()
window.setWindowTitle("kalvora-e2e-qt")
for menu in ("&File", "&Edit", "&View"):
    window.menuBar().addMenu(menu).addAction("&Nothing")
edit = QTextEdit()
window.setCentralWidget(edit)
window.resize(420, 200)
edit.textChanged.connect(
    lambda: say("text %s %.3f" % (base64.b64encode(edit.toPlainText().encode()).decode(), time.time() * 1e3))
)


def ready():
    edit.setFocus()
    say("ready 0x%x" % int(window.winId()))


window.show()
QTimer.singleShot(0, ready)
sys.exit(app.exec_())
