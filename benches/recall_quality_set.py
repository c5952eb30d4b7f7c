"""The held-out set of the retrieval-quality benchmark, written for it.

Thirty lessons (decision, outcome) of the kind coding agents record, each with
the question an agent would ask before the step the lesson is about: a
paraphrase that shares few words with the lesson. Around them, look-alike
distractors: decisions that reuse each lesson's own words in other, harmless
senses, half of them repeating the lesson's outcome word for word (so they
share its outcome node) and half repeating the outcome of another lesson.
"""

from __future__ import annotations

import random
import re

# (decision, outcome, question)
LESSONS = [
    ("ran the schema migration on the orders table during peak traffic",
     "table lock blocked checkout writes for twenty minutes",
     "can I alter the database layout while shoppers are active?"),
    ("retried the flaky integration test until it passed",
     "a race condition in the session cache shipped to production",
     "the CI suite fails intermittently, should I just rerun it?"),
    ("bumped the http client library to the new major version",
     "TLS handshakes to the payment gateway started failing",
     "is upgrading our request package safe for card processing?"),
    ("cached user permissions in process memory for ten minutes",
     "revoked admins kept access until the cache expired",
     "how long may role changes take to apply if we keep roles locally?"),
    ("set the container memory limit equal to the JVM heap size",
     "pods were OOM-killed under load because off-heap buffers had no room",
     "how should I size java services in kubernetes?"),
    ("used a wildcard CORS origin on the public API",
     "a third-party site read customer data with users' cookies",
     "which sites should be allowed to call our endpoints from browsers?"),
    ("parsed dates with the server's local timezone",
     "invoices created after 11pm were dated the next day",
     "bills show tomorrow's day late in the evening, where does that come from?"),
    ("disabled the query timeout to let the monthly report finish",
     "a runaway report query exhausted the connection pool and took the site down",
     "the big analytics export keeps getting cut off, can I remove the limit?"),
    ("stored feature flags in a YAML file baked into the image",
     "turning off a broken feature required a full redeploy",
     "where should toggles live so we can switch things off fast?"),
    ("logged full request bodies at info level",
     "passwords and card numbers ended up in the log archive",
     "is it fine to print incoming payloads for debugging?"),
    ("used floating point for currency amounts",
     "totals were off by a cent after summing discounts",
     "which numeric type should money use?"),
    ("let the worker acknowledge queue messages before processing them",
     "jobs were lost whenever a worker crashed mid-task",
     "when should a consumer confirm it took a job?"),
    ("generated ids with the millisecond timestamp",
     "two orders created at once got the same id and one was overwritten",
     "how do I make identifiers unique for records made concurrently?"),
    ("ran the load test against the shared staging database",
     "other teams' end-to-end tests timed out all afternoon",
     "where can I hammer the system with traffic without hurting colleagues?"),
    ("rebased the release branch and force-pushed it",
     "a teammate's merged hotfix vanished from history",
     "can I rewrite commits on the branch everyone ships from?"),
    ("compressed images on the web server at request time",
     "CPU saturated and page loads slowed to several seconds",
     "should pictures be shrunk on the fly when visitors ask for them?"),
    ("set the DNS record TTL to one week before the data center move",
     "clients kept hitting the old addresses for days after the cutover",
     "how long should name lookups be cached ahead of switching hosting sites?"),
    ("wrote the cron job without a lock",
     "overlapping runs double-charged subscriptions",
     "the nightly billing script sometimes outlasts its interval, does that matter?"),
    ("trusted the X-Forwarded-For header for rate limiting",
     "attackers spoofed the header and bypassed the limiter",
     "how do I identify the real client address behind the proxy for throttling?"),
    ("kept the default connection pool size of ten in the API service",
     "requests queued and latency spiked during the sale",
     "how many simultaneous database sessions should the backend hold open?"),
    ("used regex to sanitize HTML in comments",
     "a crafted comment ran script in other users' browsers",
     "how should user-written markup be cleaned before display?"),
    ("deleted the old S3 bucket after the migration",
     "customer avatars linked from emails broke",
     "can I remove the legacy storage once files are copied over?"),
    ("enabled debug mode in production to diagnose a bug",
     "stack traces exposed secret keys to visitors",
     "is turning on verbose error pages on the live site risky?"),
    ("upgraded the database major version without testing extensions",
     "the geospatial extension failed to load and maps stopped working",
     "what should I verify before moving postgres to a newer release?"),
    ("sent notification emails synchronously inside the signup request",
     "signups failed whenever the mail provider was slow",
     "should registration wait for the welcome message to go out?"),
    ("pinned the base image to the latest tag",
     "a rebuild pulled a new OS release and broke the build",
     "how should the docker FROM line be versioned?"),
    ("merged the refactor without running the mobile app against the API",
     "the iOS app crashed on a renamed JSON field",
     "what checks do phone clients need before changing response payloads?"),
    ("used sleep calls to wait for elements in browser tests",
     "the end-to-end suite became slow and still flaky on CI",
     "how do UI tests wait for the page to be ready?"),
    ("scaled the database vertically instead of adding read replicas",
     "reporting queries still starved the primary and costs doubled",
     "what helps when dashboards overload the main data server?"),
    ("turned off foreign keys to speed up the bulk import",
     "orphaned order lines remained after the import and broke reports",
     "can I skip referential checks to load data faster?"),
]

# Harmless actions that reuse two words of a lesson's decision.
DISTRACTOR_FORMS = [
    "renamed the {a} module and updated the {b} references",
    "added a dashboard panel for {a} {b} metrics",
    "wrote documentation about {a} and {b} conventions",
    "moved the {a} settings next to the {b} code",
    "reviewed the pull request that reformats {a} {b} comments",
    "scheduled a meeting about {a} {b} ownership",
    "added unit tests for the {a} {b} formatting helpers",
    "archived the old {a} {b} tickets in the tracker",
    "translated the {a} {b} help texts",
    "tightened the linter rules for {a} {b} files",
]
DISTRACTORS_PER_LESSON = len(DISTRACTOR_FORMS)

_STOP = {"a", "an", "the", "to", "of", "in", "on", "at", "for", "with", "and", "it", "its", "by", "from", "into",
         "inside", "until", "before", "after", "during", "without", "instead", "them", "equal", "let", "up"}


def content_words(text: str) -> list[str]:
    return [w for w in re.findall(r"[A-Za-z0-9][A-Za-z0-9'-]*", text.lower()) if w not in _STOP and len(w) > 2]


def build(seed: int = 35) -> tuple[list[tuple[str, str, int | None]], list[tuple[str, int]]]:
    """(records, questions): each record is (decision, outcome, lesson index or
    None for a distractor), in a shuffled order; each question is (text, index
    of its lesson)."""
    rng = random.Random(seed)
    records: list[tuple[str, str, int | None]] = []
    for i, (decision, outcome, _) in enumerate(LESSONS):
        records.append((decision, outcome, i))
        words = content_words(decision)
        for k, form in enumerate(DISTRACTOR_FORMS):
            a, b = rng.sample(words, 2)
            other = LESSONS[(i + 1 + rng.randrange(len(LESSONS) - 1)) % len(LESSONS)][1]
            records.append((form.format(a=a, b=b), outcome if k % 2 == 0 else other, None))
    rng.shuffle(records)
    questions = [(q, i) for i, (_, _, q) in enumerate(LESSONS)]
    return records, questions
