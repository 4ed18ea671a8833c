"""The fake Google program and the fake xdg-open, as the probe and end-to-end tests use them."""
import json
import os
import signal
import subprocess
import tempfile
import time
import unittest
import urllib.error
import urllib.parse
import urllib.request

from fake_google_client import FakeGoogleProcess

LISTING_QUERY = "'appDataFolder' in parents and name='Tarnwick_data.enc' and trashed=false"
OPENER = urllib.request.build_opener(urllib.request.ProxyHandler({}))


def get(url, token):
    request = urllib.request.Request(url, headers={"Authorization": "Bearer " + token})
    try:
        with OPENER.open(request, timeout=30) as answer:
            return answer.status, answer.read()
    except urllib.error.HTTPError as e:
        return e.code, e.read()


class FakeGoogleToolTest(unittest.TestCase):
    def test_control_route_sets_knobs_and_log_records_requests(self):
        with FakeGoogleProcess() as fake:
            self.assertEqual(set(fake.urls) >= {"auth_url", "token_url", "revoke_url", "api_base", "upload_base"},
                             True)
            access, _ = fake.issue_tokens()
            file_id = fake.add_file(b"sealed")
            fake.knob("download", status=503, body="down")
            media = fake.urls["api_base"] + "/files/" + file_id + "?alt=media"
            self.assertEqual(get(media, access), (503, b"down"))
            self.assertEqual(get(media, access), (200, b"sealed"))
            listing = (fake.urls["api_base"] + "/files?spaces=appDataFolder&pageSize=100&orderBy=modifiedTime%20desc"
                       "&fields=nextPageToken,files(id,name,modifiedTime)&q=" + urllib.parse.quote(LISTING_QUERY, safe=""))
            status, body = get(listing, access)
            self.assertEqual(status, 200)
            self.assertEqual(json.loads(body)["files"][0]["id"], file_id)

            log = fake.log()
            self.assertEqual([e["route"] for e in log], ["download", "download", "list"])
            self.assertEqual([e["status"] for e in log], [503, 200, 200])
            self.assertEqual(dict(log[2]["query"])["q"], LISTING_QUERY)
            self.assertTrue(log[0]["has_authorization"])
            self.assertEqual(fake.content(file_id), b"sealed")
            self.assertEqual(fake.state()["files"][0]["revisions"], 1)

    def test_stops_on_stdin_end_and_on_sigterm(self):
        fake = FakeGoogleProcess()
        fake.proc.stdin.close()
        self.assertEqual(fake.proc.wait(timeout=10), 0)
        fake = FakeGoogleProcess(args=["--ignore-stdin"])
        fake.proc.send_signal(signal.SIGTERM)
        self.assertEqual(fake.proc.wait(timeout=10), 0)
        fake.close()

    def test_fake_xdg_open_follows_the_redirect_to_the_listener(self):
        with FakeGoogleProcess() as fake, tempfile.TemporaryDirectory() as scratch:
            record = os.path.join(scratch, "visits.jsonl")
            # The fake's own base stands in for the loopback listener: an unknown path answers 404.
            url = fake.urls["auth_url"] + "?" + urllib.parse.urlencode({
                "response_type": "code", "client_id": fake.urls["client_id"], "redirect_uri": fake.base,
                "state": "s1", "code_challenge": "6AFBCM8BxvVFFXIUXHb38FCDOadD3eJ6Qy4tieq1rm8",
                "code_challenge_method": "S256", "scope": fake.urls["scope"]})
            env = dict(os.environ, FAKE_BROWSER_LOG=record, FAKE_BROWSER_BEFORE="/favicon.ico")
            subprocess.run([os.environ["FAKE_XDG_OPEN"], url], env=env, check=True, timeout=30)
            # The opener returns at once and visits in the background; wait for its record.
            for _ in range(300):
                if os.path.exists(record) and open(record).read().endswith("\n"):
                    break
                time.sleep(0.1)
            visit = json.loads(open(record).read())
            self.assertEqual(visit["auth"]["status"], 302)
            self.assertEqual(visit["before"][0]["status"], 404)
            self.assertEqual(visit["callback"]["status"], 404)
            callback = [e for e in fake.log() if e["path"] == "/"]
            self.assertEqual(dict(callback[0]["query"])["state"], "s1")
            self.assertIn("code", dict(callback[0]["query"]))

    def test_fake_xdg_open_refuses_addresses_beyond_loopback(self):
        with tempfile.TemporaryDirectory() as scratch:
            record = os.path.join(scratch, "visits.jsonl")
            env = dict(os.environ, FAKE_BROWSER_LOG=record)
            subprocess.run([os.environ["FAKE_XDG_OPEN"], "https://accounts.google.com/o/oauth2/auth"], env=env,
                           check=True, timeout=30)
            for _ in range(300):
                if os.path.exists(record) and open(record).read().endswith("\n"):
                    break
                time.sleep(0.1)
            visit = json.loads(open(record).read())
            self.assertEqual(visit["auth"]["error"], "refused: not a loopback address")


if __name__ == "__main__":
    unittest.main()
