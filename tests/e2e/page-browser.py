#!/usr/bin/python3
"""The station's page in a real browser: Debian's chromium, headless, driven
by python3-selenium through chromium-driver, in the station's host of
scripts/testnet-many links 4 (run by tests/e2e/page.sh browser).

A station of four slots, one of them tagged with markup, is watched while
boards are attached, updated, verified, failed and removed; an operator
pauses a slot with the token; under another site's name that resolves to
the station (DNS rebinding) the page, its records and its live updates are
refused; the station restarts under the page. Each
step waits on what the page shows. Screenshots go to QUARNEL_PAGE_OUT.
"""

import json
import os
import signal
import subprocess
import sys
import tempfile
import time
import urllib.request

from selenium import webdriver
from selenium.common.exceptions import NoAlertPresentException
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By

OUT = os.environ["QUARNEL_PAGE_OUT"]
BUILD = os.environ["QUARNEL_PAGE_BUILD"]
FIRMWARE = os.environ["QUARNEL_PAGE_FIRMWARE"]
TOKEN = os.environ["QUARNEL_PAGE_TOKEN"]
IMAGE = os.environ["QUARNEL_PAGE_IMAGE"]
PORT = int(os.environ["QUARNEL_PAGE_PORT"])
DEVICES = os.environ["QUARNEL_NS_DEVICES"].split()
IPS = os.environ["QUARNEL_DEVICE_IPS"].split()
LINKS = os.environ["QUARNEL_LINKS"].split()
URL = "http://127.0.0.1:%d/" % PORT
# Another site's name that the browser resolves to the station, as a DNS
# rebinding attack would have it: the page must not answer to it.
REBOUND = "rebound.example"
# A tag a browser would take for an element, were it markup; and a
# station-wide one that would be a script.
MARKUP_TAG = "<img/src=x/onerror=alert(1)>"
SCRIPT_TAG = "<script>alert(2)</script>"

processes = []


class Failed(Exception):
    pass


def slot(i):
    return "%s%%%s" % (IPS[i], LINKS[i])


def start_board(i, name, *options):
    log = open(os.path.join(OUT, name + ".err"), "w")
    board = subprocess.Popen(
        ["ip", "netns", "exec", DEVICES[i], os.path.join(BUILD, "quarnel-devicesim"), "--address", IPS[i],
         "--image", IMAGE, "--log", os.path.join(OUT, name + ".log"), *options], stderr=log)
    processes.append(board)
    wait_for(10, "board %s listening" % name, lambda: "listening" in open(log.name).read())
    return board


def stop(process):
    process.send_signal(signal.SIGTERM)
    process.wait(timeout=30)


def start_station(run):
    devices = os.path.join(OUT, "line.devices")
    with open(devices, "w") as f:
        f.write("%s fixture=%s\n" % (slot(0), MARKUP_TAG))
        for i in range(1, 4):
            f.write("%s fixture=A%d\n" % (slot(i), i + 1))
    station = subprocess.Popen(
        [os.path.join(BUILD, "quarnel-flash"), "--station", "--gone-after", "0.5", "--http", str(PORT),
         "--http-token", TOKEN, "--devices", devices, "--tag", "line=3", "--tag", "note=" + SCRIPT_TAG,
         "--report", os.path.join(OUT, "report.jsonl"), FIRMWARE],
        stdout=open(os.path.join(OUT, "station-%d.out" % run), "w"),
        stderr=open(os.path.join(OUT, "station-%d.err" % run), "w"))
    processes.append(station)

    def up():
        try:
            with urllib.request.urlopen(URL + "api/summary", timeout=2) as answer:
                return json.load(answer)["station"]["station_run"]
        except OSError:
            return None
    wait_for(30, "the station's page", up)
    return station, up()


def wait_for(seconds, what, condition):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        value = condition()
        if value:
            return value
        time.sleep(0.1)
    raise Failed("no %s within %d s" % (what, seconds))


def frames_received(name):
    with open(os.path.join(OUT, name + ".log")) as log:
        return sum(1 for line in log if line.split()[1:2] == ["rx"])


def plotted(driver):
    """Boards in the plot, good and bad: what the page drew, not what it was sent."""
    return driver.execute_script("""
        const chart = window.Chart && window.Chart.getChart('plot');
        if (!chart) return -1;
        return chart.data.datasets.filter(d => d.type === 'bar')
            .reduce((n, d) => n + d.data.reduce((a, b) => a + b, 0), 0);""")


def tile(driver, i):
    return driver.find_element(By.CSS_SELECTOR, '#tiles .tile[data-index="%d"]' % i)


def tile_state(driver, i):
    try:
        return tile(driver, i).get_attribute("data-state")
    except Exception:
        return None


def wait_state(driver, i, state, seconds=60):
    wait_for(seconds, "slot %d %s on the page" % (i, state), lambda: tile_state(driver, i) == state)


def shot(driver, name):
    driver.save_screenshot(os.path.join(OUT, name + ".png"))


def no_alert(driver):
    try:
        text = driver.switch_to.alert.text
    except NoAlertPresentException:
        return
    raise Failed("an alert came up: %r: a tag ran as script" % text)


def browser():
    options = webdriver.ChromeOptions()
    options.binary_location = "/usr/bin/chromium"
    profile = tempfile.mkdtemp(prefix="quarnel-page-chromium-")
    # Nothing but the page: no updates, no sync, no lookups of any kind.
    for flag in ["--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                 "--user-data-dir=" + profile, "--no-first-run", "--no-default-browser-check",
                 "--disable-background-networking", "--disable-component-update", "--disable-sync",
                 "--disable-default-apps", "--disable-extensions", "--disable-domain-reliability",
                 "--disable-client-side-phishing-detection", "--disable-breakpad", "--metrics-recording-only",
                 "--disable-features=Translate,OptimizationHints,MediaRouter,DialMediaRouteProvider,"
                 "CertificateTransparencyComponentUpdater,AutofillServerCommunication",
                 "--no-pings", "--password-store=basic", "--use-mock-keychain",
                 "--host-resolver-rules=MAP %s 127.0.0.1, MAP * ~NOTFOUND, EXCLUDE 127.0.0.1" % REBOUND, "--proxy-server=direct://",
                 "--window-size=1920,1080", "--force-device-scale-factor=1", "--lang=en-GB"]:
        options.add_argument(flag)
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    return webdriver.Chrome(service=Service("/usr/bin/chromedriver", log_path=os.path.join(OUT, "chromedriver.log")),
                            options=options)


def check_markup_is_text(driver):
    tags = tile(driver, 0).find_element(By.CSS_SELECTOR, ".tags").text
    if MARKUP_TAG not in tags:
        raise Failed("slot 0's tag shows as %r, not as its characters" % tags)
    station_tags = driver.find_element(By.ID, "station-tags").text
    if SCRIPT_TAG not in station_tags:
        raise Failed("the station's tag shows as %r, not as its characters" % station_tags)
    images = driver.execute_script("return document.querySelectorAll('img').length")
    scripts = driver.execute_script("return Array.from(document.scripts).map(s => s.getAttribute('src'))")
    if images != 0 or scripts != ["/chart.js", "/station.js"]:
        raise Failed("elements came in from the data: %d images, scripts %r" % (images, scripts))
    no_alert(driver)


def fetch(driver, path):
    """What the page's own script would get: the status and the body."""
    return driver.execute_async_script("""
        const done = arguments[arguments.length - 1];
        fetch(arguments[0]).then(r => r.text().then(t => done([r.status, t]))).catch(e => done([0, String(e)]));""",
        path)


def check_rebound_name_reads_nothing(driver):
    """Under another site's name the browser reaches the station, but the
    page, its records and its live updates are refused; under its own name
    the same fetch reads the records."""
    status, body = fetch(driver, "/api/records?after=0")
    if status != 200 or "record_id" not in body:
        raise Failed("the page's own fetch of the records: %d %r" % (status, body[:200]))
    own = driver.current_window_handle
    driver.switch_to.new_window("tab")
    try:
        driver.get("http://%s:%d/" % (REBOUND, PORT))
        text = driver.find_element(By.TAG_NAME, "body").text
        if "answers to its own address and name only" not in text:
            raise Failed("the page under another name shows %r" % text[:200])
        for path in ("/api/records?after=0", "/api/slots", "/api/summary", "/station.js"):
            status, body = fetch(driver, path)
            if status != 403 or "record_id" in body or "slots" in body:
                raise Failed("%s under another name: %d %r" % (path, status, body[:200]))
        heard = driver.execute_async_script("""
            const done = arguments[arguments.length - 1];
            const heard = [];
            const ws = new WebSocket('ws://' + location.host + '/api/live');
            ws.onmessage = m => heard.push(m.data);
            ws.onclose = () => done(heard);
            setTimeout(() => done(heard.concat(['still open'])), 10000);""")
        if heard:
            raise Failed("the live updates under another name: %r" % heard)
    finally:
        driver.close()
        driver.switch_to.window(own)


def main():
    station, run = start_station(1)
    driver = browser()
    try:
        driver.get(URL)
        wait_for(30, "four tiles", lambda: len(driver.find_elements(By.CSS_SELECTOR, "#tiles .tile")) == 4)
        names = [t.find_element(By.CSS_SELECTOR, ".slot-name").text
                 for t in driver.find_elements(By.CSS_SELECTOR, "#tiles .tile")]
        if names != [slot(i) for i in range(4)]:
            raise Failed("tiles %r, not in the targets' order" % names)
        wait_for(10, "the live link", lambda: driver.find_element(By.ID, "live").text == "live")
        for i in range(4):
            wait_state(driver, i, "waiting", 10)
        check_markup_is_text(driver)
        # Not reloaded from here on: the page keeps this through a restart.
        driver.execute_script("window.quarnelNotReloaded = true")
        shot(driver, "1-waiting")

        # Slot 0: a board that writes slowly enough to be seen updating.
        good = start_board(0, "good", "--write-latency", "8")
        wait_state(driver, 0, "updating", 30)
        wait_for(30, "progress on slot 0", lambda: "%" in tile(driver, 0).find_element(By.CSS_SELECTOR, ".detail").text
                 and tile(driver, 0).find_element(By.CSS_SELECTOR, ".detail").text.split("·")[1].strip() != "0 %")
        # Slot 1 fails on read-back of page 100; slot 3 holds the file already.
        faulty = start_board(1, "faulty", "--corrupt-page", "100")
        current = start_board(3, "current", "--image", os.path.join(OUT, "expected.bin"))
        shot(driver, "2-updating")
        wait_state(driver, 0, "verified")
        wait_state(driver, 1, "failed")
        wait_state(driver, 3, "already_current")
        detail = tile(driver, 1).find_element(By.CSS_SELECTOR, ".detail").text
        if "page 100 differs" not in detail:
            raise Failed("slot 1's failure says %r, not its page" % detail)
        good_count = tile(driver, 0).find_element(By.CSS_SELECTOR, ".good-count").text
        if "1 good" not in good_count:
            raise Failed("slot 0 counts %r" % good_count)
        wait_for(10, "the yield", lambda: driver.find_element(By.ID, "yield").text == "66.7 %")
        wait_for(10, "three boards in the plot", lambda: plotted(driver) == 3)
        check_markup_is_text(driver)
        shot(driver, "3-verdicts")

        # Removed: waiting again, with the time since its board.
        stop(good)
        wait_state(driver, 0, "waiting", 30)
        last = tile(driver, 0).find_element(By.CSS_SELECTOR, ".last-board").text
        if not last.startswith("last board"):
            raise Failed("slot 0 says %r after its board" % last)

        # An operator pauses slot 2 with the token, and resumes it.
        driver.find_element(By.ID, "operator").click()
        driver.find_element(By.ID, "token").send_keys(open(TOKEN).read().strip())
        driver.find_element(By.ID, "token-save").click()
        button = tile(driver, 2).find_element(By.CSS_SELECTOR, ".pause")
        wait_for(10, "a pause button", button.is_displayed)
        button.click()
        wait_state(driver, 2, "paused", 10)
        held = start_board(2, "held")
        shot(driver, "4-paused")
        # Slot 3 probes its board meanwhile: ten of them are time enough.
        probes = frames_received("current")
        wait_for(30, "ten probes on slot 3", lambda: frames_received("current") >= probes + 10)
        if frames_received("held") != 0:
            raise Failed("the paused slot's board received %d frames" % frames_received("held"))
        tile(driver, 2).find_element(By.CSS_SELECTOR, ".pause").click()
        wait_state(driver, 2, "verified")

        # The tablet's view of the same page.
        driver.set_window_size(1024, 768)
        shot(driver, "5-tablet")
        driver.set_window_size(1920, 1080)

        # Nothing went wrong in the page so far (no script error, nothing
        # its policy refused).
        console = [entry for entry in driver.get_log("browser") if entry["level"] == "SEVERE"]
        if console:
            raise Failed("the browser's console has errors: %r" % console)
        # Last before the restart: the refusals it meets are console errors.
        check_rebound_name_reads_nothing(driver)

        # The station restarts: the page says it lost it, and comes back to
        # the new run by itself.
        stop(station)
        wait_for(15, "the lost link said", lambda: driver.find_element(By.ID, "banner").is_displayed())
        shot(driver, "6-disconnected")
        station, second = start_station(2)
        if second == run:
            raise Failed("the restarted station has the same run")
        wait_for(30, "the new run on the page",
                 lambda: second.startswith(driver.find_element(By.ID, "run").text)
                 and driver.find_element(By.ID, "live").text == "live")
        if not driver.execute_script("return window.quarnelNotReloaded === true"):
            raise Failed("the page was reloaded to catch up")
        # Boards still attached are the new run's first boards.
        wait_state(driver, 1, "failed")
        wait_for(30, "the new run's boards in the plot", lambda: plotted(driver) == int(
            driver.find_element(By.ID, "judged").text))
        shot(driver, "7-restarted")
        for board in (faulty, current, held):
            stop(board)
    finally:
        driver.quit()
        for process in processes:
            if process.poll() is None:
                process.kill()
                process.wait()


if __name__ == "__main__":
    try:
        main()
    except Failed as failure:
        print("FAIL [page browser]: %s" % failure, file=sys.stderr)
        sys.exit(1)
