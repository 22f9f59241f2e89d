# SPDX-License-Identifier: Apache-2.0
"""edof review in a real browser (Debian's headless Chromium, driven by
Selenium): a stroke from frame k is saved as an index that is k inside the
stroke and the automatic choice outside, and `edof fuse` of it gives the
saved composite bit for bit; undo and redo; the frame view and the depth
overlay show the right pixels; the contested overlay is hot where two frames
far apart are both sharp; the server refuses what is not the page's;
it stops on "done" and on Ctrl-C."""

import glob
import http.client
import io
import os
import re
import signal
import socket
import subprocess
import time

import numpy as np
import pytest
import tifffile
from PIL import Image, ImageFilter
from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys

CLI = os.environ["EDOF_CLI"]
SAMPLE = os.environ["EDOF_SAMPLE_DIR"]
FRAMES = sorted(glob.glob(os.path.join(SAMPLE, "frame_*.png")))


def rgb(path):
    return np.array(Image.open(path).convert("RGB"))


@pytest.fixture(scope="module")
def browser():
    options = webdriver.ChromeOptions()
    options.binary_location = "/usr/bin/chromium"
    for argument in ("--headless=new", "--no-sandbox", "--disable-gpu", "--window-size=1280,720",
                     "--force-device-scale-factor=1", "--disable-dev-shm-usage"):
        options.add_argument(argument)
    driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)
    yield driver
    driver.quit()


class Review:
    """`edof review` of the sample stack, started in `directory`."""

    def __init__(self, directory, *extra, frames=FRAMES):
        self.dir = str(directory)
        self.out, self.index = os.path.join(self.dir, "out.tif"), os.path.join(self.dir, "index.tif")
        self.transforms = os.path.join(self.dir, "t.json")
        self.process = subprocess.Popen(
            [CLI, "review", "--quiet", "-o", self.out, "--depth", self.index, "--transforms", self.transforms,
             *extra, *frames],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.address = self.process.stdout.readline().strip()
        assert self.address.startswith("http://127.0.0.1:"), self.process.stderr.read()
        self.port = int(self.address.split(":")[2].split("/")[0])
        self.token = self.address.split("/")[3]
        # What the stack chose, before any retouch.
        if "--index" not in extra:
            self.auto_index = tifffile.imread(self.index)
            self.auto_composite = tifffile.imread(self.out)

    def get(self, path, host=None):
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=10)
        connection.putrequest("GET", path, skip_host=True)
        connection.putheader("Host", host or f"127.0.0.1:{self.port}")
        connection.endheaders()
        response = connection.getresponse()
        response.read()
        connection.close()
        return response.status

    def post(self, name):
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)
        connection.request("POST", f"/{self.token}/{name}", body=b"")
        response = connection.getresponse()
        body = response.read()
        connection.close()
        return response.status, body

    def stop(self):
        if self.process.poll() is None:
            self.process.kill()
        self.process.wait()


@pytest.fixture
def review(tmp_path):
    started = []

    def start(*extra, frames=FRAMES):
        started.append(Review(tmp_path, *extra, frames=frames))
        return started[-1]

    yield start
    for r in started:
        r.stop()


def open_page(browser, review):
    browser.get(review.address)
    wait(browser)
    browser.execute_script("edofReview.setView(1, 0, 0)")  # image pixel (x, y) at canvas (x, y)
    wait(browser)


def wait(browser, timeout=20):
    end = time.time() + timeout
    while time.time() < end:
        if browser.execute_script("return window.edofReview && edofReview.settled()"):
            time.sleep(0.05)
            if browser.execute_script("return edofReview.settled()"):
                return
        time.sleep(0.05)
    raise AssertionError("the page did not settle")


def canvas_origin(browser):
    r = browser.execute_script("const r = document.getElementById('canvas').getBoundingClientRect();"
                               "return [r.left, r.top];")
    return int(r[0]), int(r[1])


def screenshot(browser):
    return np.array(Image.open(io.BytesIO(browser.get_screenshot_as_png())).convert("RGB"))


def press(browser, *keys):
    actions = ActionChains(browser)
    for key in keys:
        actions.send_keys(key)
    actions.perform()
    wait(browser)


def chord(browser, key, *modifiers):
    """`key` with `modifiers` held down."""
    actions = ActionChains(browser)
    for m in modifiers:
        actions.key_down(m)
    actions.send_keys(key)
    for m in reversed(modifiers):
        actions.key_up(m)
    actions.perform()
    wait(browser)


def stroke(browser, points):
    """A left-button drag through image points (the view at 1:1 from 0, 0)."""
    left, top = canvas_origin(browser)
    actions = ActionChains(browser)
    pointer = actions.w3c_actions.pointer_action
    pointer.move_to_location(left + points[0][0], top + points[0][1])
    pointer.pointer_down()
    for x, y in points[1:]:
        pointer.move_to_location(left + x, top + y)
    pointer.pointer_up()
    actions.perform()
    wait(browser)


def status(browser):
    return browser.find_element(By.ID, "status").get_attribute("textContent")


def distance_to_segment(shape, a, b):
    y, x = np.mgrid[0:shape[0], 0:shape[1]]
    a, b = np.array(a, float), np.array(b, float)
    d = b - a
    t = np.clip(((x - a[0]) * d[0] + (y - a[1]) * d[1]) / (d @ d), 0, 1)
    return np.hypot(x - (a[0] + t * d[0]), y - (a[1] + t * d[1]))


def test_a_stroke_is_saved_and_fused_bit_for_bit(browser, review, tmp_path):
    r = review("--no-align")
    open_page(browser, r)
    press(browser, Keys.ARROW_RIGHT, Keys.ARROW_RIGHT)  # frame 2; the brush's radius is 12
    stroke(browser, [(60, 60), (100, 60), (140, 60)])
    # Shown at once: the composite is frame 2 along the stroke.
    left, top = canvas_origin(browser)
    shot = screenshot(browser)
    frame2 = rgb(FRAMES[2])
    for x in (60, 100, 140):
        assert (shot[top + 60, left + x] == frame2[60, x]).all(), x
    press(browser, "s")
    assert status(browser).startswith("saved "), status(browser)

    index = tifffile.imread(r.index)
    near = distance_to_segment(index.shape, (60, 60), (140, 60))
    assert (index[near <= 11] == 2).all()
    assert np.array_equal(index[near > 13], r.auto_index[near > 13])
    assert (r.auto_index[near <= 11] != 2).any(), "the stack chose frame 2 there already"
    fused = str(tmp_path / "fused.tif")
    run = subprocess.run([CLI, "fuse", "--index", r.index, "--transforms", r.transforms, "-o", fused, *FRAMES],
                         capture_output=True, text=True)
    assert run.returncode == 0, run.stderr
    assert np.array_equal(tifffile.imread(fused), tifffile.imread(r.out))


def test_undo_and_redo(browser, review):
    r = review()
    open_page(browser, r)
    press(browser, Keys.ARROW_RIGHT * 3)
    stroke(browser, [(40, 100), (80, 100)])  # frame 3
    press(browser, Keys.ARROW_RIGHT * 2)
    stroke(browser, [(80, 100), (160, 100)])  # frame 5, over the first's end
    left, top = canvas_origin(browser)
    composite = r.auto_composite  # RGB, as the TIFF file holds it

    def shown(x, y):
        return screenshot(browser)[top + y, left + x]

    chord(browser, "z", Keys.CONTROL)
    assert (shown(150, 100) == composite[100, 150]).all(), "the second stroke is undone"
    chord(browser, "z", Keys.CONTROL)
    assert (shown(50, 100) == composite[100, 50]).all(), "the first stroke is undone"
    chord(browser, "z", Keys.CONTROL, Keys.SHIFT)
    press(browser, "s")
    index = tifffile.imread(r.index)
    assert (index[100, 40:81] == 3).all() and np.array_equal(index[100, 100:], r.auto_index[100, 100:])
    chord(browser, "y", Keys.CONTROL)
    press(browser, "s")
    index = tifffile.imread(r.index)
    assert (index[100, 80:161] == 5).all() and (index[100, 40:68] == 3).all()


def test_frame_view_and_depth_overlay_show_the_right_pixels(browser, review, tmp_path):
    picture = str(tmp_path / "depth-color.png")
    r = review("--no-align", "--depth-color", picture)
    open_page(browser, r)
    left, top = canvas_origin(browser)
    points = [(5, 7), (100, 50), (250, 200), (319, 239)]
    press(browser, "f", *[Keys.ARROW_RIGHT] * 4)
    shot, frame4 = screenshot(browser), rgb(FRAMES[4])
    for x, y in points:
        assert (shot[top + y, left + x] == frame4[y, x]).all(), (x, y)
    press(browser, Keys.ARROW_LEFT)
    shot, frame3 = screenshot(browser), rgb(FRAMES[3])
    for x, y in points:
        assert (shot[top + y, left + x] == frame3[y, x]).all(), (x, y)
    # The depth overlay, opaque, over the composite: the colour of the
    # chosen frame, as edof stack --depth-color draws it.
    press(browser, "f", "d")
    browser.execute_script("const o = document.getElementById('opacity'); o.value = 100;"
                           "o.dispatchEvent(new Event('input'));")
    wait(browser)
    shot, colours = screenshot(browser), rgb(picture)
    for x, y in points:
        assert (shot[top + y, left + x] == colours[y, x]).all(), (x, y)


# Where frames 0 and 4 are both sharp, each with a texture of its own; frame
# 2 alone is sharp everywhere else.
SQUARE = (80, 60, 80, 60)  # x, y, width, height


def two_layer_stack(directory):
    random = np.random.default_rng(5)
    textures = [Image.fromarray(random.integers(0, 256, (180, 240, 3), dtype=np.uint8)) for _ in range(3)]
    background, near, far = textures
    blurred = [t.filter(ImageFilter.GaussianBlur(3)) for t in textures]
    x, y, w, h = SQUARE
    paths = []
    for k in range(5):
        frame = (background if k == 2 else blurred[0]).copy()
        square = near if k == 0 else far if k == 4 else blurred[1]
        frame.paste(square.crop((x, y, x + w, y + h)), (x, y))
        paths.append(str(directory / f"layers_{k}.png"))
        frame.save(paths[-1])
    return paths


def test_contested_overlay_is_hot_where_two_far_frames_are_sharp(browser, review, tmp_path):
    frames_dir = tmp_path / "frames"
    frames_dir.mkdir()
    r = review("--no-align", frames=two_layer_stack(frames_dir))
    open_page(browser, r)
    end = time.time() + 30
    while not browser.execute_script("return edofReview.contestReady()"):
        assert time.time() < end, "the contested map was never ready"
        time.sleep(0.1)
    assert browser.find_element(By.ID, "contest").is_enabled()
    left, top = canvas_origin(browser)
    x, y, w, h = SQUARE
    inside = [(x + w // 2, y + h // 2), (x + 12, y + 12), (x + w - 12, y + h - 12)]
    outside = [(20, 20), (220, 160), (x + w // 2, y - 20), (x + w + 20, y + h // 2)]
    plain = screenshot(browser)
    press(browser, "c")
    browser.execute_script("const o = document.getElementById('opacity'); o.value = 100;"
                           "o.dispatchEvent(new Event('input'));")
    wait(browser)
    shot = screenshot(browser)
    # Inferno: bright orange to yellow where contested, near black where not.
    for px, py in inside:
        red, green, blue = (int(v) for v in shot[top + py, left + px])
        assert red > 180 and red > blue, (px, py, red, green, blue)
    for px, py in outside:
        red, green, blue = (int(v) for v in shot[top + py, left + px])
        assert red + green + blue < 120, (px, py, red, green, blue)
    # The status line gives the map's value under the cursor.
    for (px, py), hot in ((inside[0], True), (outside[0], False)):
        hover = ActionChains(browser)
        hover.w3c_actions.pointer_action.move_to_location(left + px, top + py)
        hover.perform()
        end = time.time() + 10
        while not status(browser).startswith(f"{px}, {py}:"):
            assert time.time() < end, status(browser)
            time.sleep(0.05)
        value = int(re.search(r"contested (\d+)/255", status(browser)).group(1))
        assert (value > 128) if hot else (value < 20), (px, py, status(browser))
    press(browser, "c")
    again = screenshot(browser)
    for px, py in inside + outside:
        assert (again[top + py, left + px] == plain[top + py, left + px]).all(), (px, py)


def test_an_earlier_runs_index_is_reviewed(review, tmp_path):
    """Started from an edited index and its registration: saved at once, the
    index is the edited one and the composite its fusion."""
    index, registration = str(tmp_path / "first.tif"), str(tmp_path / "first.json")
    run = subprocess.run([CLI, "stack", "--quiet", "-o", str(tmp_path / "first-out.tif"), "--depth", index,
                          "--transforms", registration, *FRAMES], capture_output=True, text=True)
    assert run.returncode == 0, run.stderr
    edited = tifffile.imread(index)
    edited[20:80, 30:200] = 4
    tifffile.imwrite(index, edited)
    fused = str(tmp_path / "fused.tif")
    run = subprocess.run([CLI, "fuse", "--index", index, "--transforms", registration, "-o", fused, *FRAMES],
                         capture_output=True, text=True)
    assert run.returncode == 0, run.stderr
    os.rename(registration, str(tmp_path / "t.json"))
    r = review("--index", index)
    assert r.post("save")[0] == 200
    assert np.array_equal(tifffile.imread(r.index), edited)
    assert np.array_equal(tifffile.imread(r.out), tifffile.imread(fused))


def test_only_the_pages_own_files_are_served(review):
    r = review("--no-align")
    t = r.token
    assert r.get(f"/{t}/review.js") == 200
    assert r.get(f"/{t}/info") == 200
    refused = [
        "/info",
        "/",
        f"/{t[:-1]}x/info",
        f"/{t}/../../../../etc/passwd",
        f"/{t}/%2e%2e/%2e%2e/%2e%2e/etc/passwd",
        f"/{t}/..%2f..%2f..%2fetc%2fpasswd",
        f"/{t}/" + FRAMES[0],
        f"/{t}/frame_00.png",
        f"/{t}/index.html/../../t.json",
        f"/{t}/tile?layer=frame&frame=6&level=0&x=0&y=0",
    ]
    for path in refused:
        assert r.get(path) in (400, 403, 404), path
    assert r.get(f"/{t}/info", host="evil.example") == 403
    # Only the loopback interface listens.
    try:
        outside = socket.gethostbyname(socket.gethostname())
    except OSError:
        outside = None
    if outside and not outside.startswith("127."):
        with pytest.raises(OSError):
            socket.create_connection((outside, r.port), timeout=2).close()


def test_stops_on_done_and_on_ctrl_c(browser, review, tmp_path):
    r = review("--no-align")
    open_page(browser, r)
    browser.find_element(By.ID, "done").click()
    assert r.process.wait(timeout=15) == 0
    with pytest.raises(OSError):
        socket.create_connection(("127.0.0.1", r.port), timeout=2).close()

    r = review("--no-align")
    r.process.send_signal(signal.SIGINT)
    assert r.process.wait(timeout=15) == -signal.SIGINT
    with pytest.raises(OSError):
        socket.create_connection(("127.0.0.1", r.port), timeout=2).close()
    assert sorted(os.listdir(r.dir)) == ["index.tif", "out.tif", "t.json"]
