// Runs the public HTTP caching test suite (npm http-cache-tests) through a
// forward proxy: every request of its client goes to the proxy in absolute
// form, the suite's own origin stays where its base URL says. Run it from the
// directory the package was installed in:
//   node forward.mjs PROXY_HOST:PROXY_PORT http://127.0.0.1:8000 [TEST_ID]
// (a test id runs that test alone, its requests and responses shown).
// Prints the results as the suite's own command-line client does (JSON) and,
// on standard error, the tally: passed, failed (required and optional) and
// failed among the required ones, each of those named with the suite's
// message, then every kind of result the suite's pages show.
import http from 'http'
import path from 'path'
import { createRequire } from 'module'
import { pathToFileURL } from 'url'

const [proxy, base, only] = process.argv.slice(2)
if (!proxy || !base) {
  console.error('usage: node forward.mjs PROXY_HOST:PROXY_PORT BASE_URL')
  process.exit(2)
}
const [proxyHost, proxyPort] = proxy.split(':')
const suite = path.resolve('node_modules/http-cache-tests')
const load = (file) => import(pathToFileURL(path.join(suite, file)).href)

// An agent that connects to the proxy and sends the request target whole.
class ForwardAgent extends http.Agent {
  addRequest (req, options) {
    req.path = `http://${options.host}:${options.port}${req.path}`
    super.addRequest(req, { ...options, host: proxyHost, port: Number(proxyPort) })
  }
}
const agent = new ForwardAgent({ keepAlive: true })

const fetch = createRequire(path.resolve('package.json'))('node-fetch')
const { runTests, getResults } = await load('client/runner.mjs')
const tests = (await load('tests/index.mjs')).default
const proxied = (url, init = {}) => fetch(url, { ...init, agent })

let selected = tests
if (only) {
  selected = tests.map(s => ({ ...s, tests: s.tests.filter(t => t.id === only) })).filter(s => s.tests.length)
  selected.forEach(s => s.tests.forEach(t => { t.dump = true }))
}
await runTests(selected, proxied, false, base)
const results = getResults()
console.log(JSON.stringify(results, null, 2))
// Tallied as the suite's own result pages judge them (a test whose
// dependency did not pass is not counted as failed).
const { determineTestResult } = await load('lib/display.mjs')
const names = ['pass', 'fail', 'optional fail', 'yes', 'no', 'setup fail', 'harness fail', 'dependency fail', 'retry']
const symbols = ['✅', '⛔️', '⚠️', 'Y', 'N', '🔹', '⁉️', '⚪️', '↻']
const counts = Object.fromEntries(names.map(n => [n, 0]))
const required = []
for (const suiteTests of selected) {
  for (const test of suiteTests.tests) {
    if (results[test.id] === undefined) continue
    const name = names[symbols.indexOf(determineTestResult(selected, test.id, results)[2])]
    counts[name]++
    if (name === 'fail') required.push(`${test.id}: ${results[test.id][1]}`)
  }
}
console.error(`passed ${counts.pass}, failed ${counts.fail + counts['optional fail']}, ` +
  `required failed ${counts.fail}; ` + names.map(n => `${n} ${counts[n]}`).join(', '))
for (const line of required) console.error(`  ${line}`)
