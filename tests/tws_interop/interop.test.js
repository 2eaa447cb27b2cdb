// Checks our TWS wire codec against an independent TWS API client (@stoqey/ib): the client
// connects to our fake TWS server at several server versions, performs every request the
// connector uses, and we assert that it decoded exactly what the fake server sent and that the
// fake server decoded exactly what the client sent.
//
//   node interop.test.js <path to fake-tws-server>

"use strict";

const assert = require("node:assert/strict");
const { spawn } = require("node:child_process");
const readline = require("node:readline");
const { IBApi, EventName } = require("@stoqey/ib");

const FAKE = process.argv[2];
// The highest version @stoqey/ib speaks is 193.
const VERSIONS = [126, 130, 135, 169, 176, 187, 193];
const STEP_TIMEOUT_MS = 5000;

function startFake(version) {
  const child = spawn(FAKE, ["--server-version", String(version), "--max-seconds", "60"], {
    stdio: ["pipe", "pipe", "inherit"],
  });
  const requests = [];
  const waiters = [];
  let resolvePort;
  const port = new Promise((resolve, reject) => {
    resolvePort = resolve;
    child.on("error", reject);
    child.on("exit", (code) => reject(new Error(`fake-tws-server ended with ${code}`)));
  });
  readline.createInterface({ input: child.stdout }).on("line", (line) => {
    if (line.startsWith("PORT ")) resolvePort(Number(line.slice(5)));
    if (line.startsWith("REQ ")) {
      requests.push(JSON.parse(line.slice(4)));
      for (const w of waiters.splice(0)) w();
    }
  });
  // Resolves with the first recorded request of `type` (after `after` of them).
  const request = (type, after = 0) =>
    withTimeout(
      new Promise((resolve) => {
        const check = () => {
          const found = requests.filter((r) => r.type === type);
          if (found.length > after) return resolve(found[after]);
          waiters.push(check);
        };
        check();
      }),
      `request ${type}`,
    );
  const stop = () => {
    child.stdin.end();
    return new Promise((resolve) => {
      if (child.exitCode !== null) return resolve();
      child.on("exit", resolve);
    });
  };
  return { port, requests, request, stop };
}

function withTimeout(promise, what) {
  let timer;
  return Promise.race([
    promise,
    new Promise((_, reject) => {
      timer = setTimeout(() => reject(new Error(`timed out waiting for ${what}`)), STEP_TIMEOUT_MS);
    }),
  ]).finally(() => clearTimeout(timer));
}

// Collects events of `name` until `endName` fires (or only the first one when endName is null).
function collect(ib, name, endName, start) {
  return withTimeout(
    new Promise((resolve) => {
      const got = [];
      const onItem = (...args) => {
        got.push(args);
        if (!endName) finish();
      };
      const finish = () => {
        ib.off(name, onItem);
        if (endName) ib.off(endName, finish);
        resolve(got);
      };
      ib.on(name, onItem);
      if (endName) ib.on(endName, finish);
      start();
    }),
    name,
  );
}

const stockMatch = (c, symbol, conId) => {
  assert.equal(c.symbol, symbol);
  assert.equal(c.conId, conId);
  assert.equal(c.secType, "STK");
  assert.equal(c.currency, "USD");
};

async function checkVersion(version) {
  const fake = startFake(version);
  const port = await withTimeout(fake.port, "the fake server's port");
  const ib = new IBApi({ host: "127.0.0.1", port });
  const errors = [];
  ib.on(EventName.error, (err, code, reqId) => errors.push({ message: String(err && err.message), code, reqId }));
  try {
    const [nextId] = await collect(ib, EventName.nextValidId, null, () => ib.connect(17));
    assert.equal(nextId[0], 41);
    assert.equal(ib.serverVersion, version);
    const start = await fake.request("START_API");
    assert.equal(start.clientId, 17);
    assert.equal(start.serverVersion, version);

    const [accounts] = await collect(ib, EventName.managedAccounts, null, () => ib.reqManagedAccts());
    assert.equal(accounts[0], "DU111,DU222");
    await fake.request("REQ_MANAGED_ACCTS");

    const positions = await collect(ib, EventName.position, EventName.positionEnd, () => ib.reqPositions());
    assert.equal(positions.length, 3);
    assert.equal(positions[0][0], "DU111");
    stockMatch(positions[0][1], "AAPL", 265598);
    assert.equal(positions[0][1].exchange, "NASDAQ");
    assert.equal(positions[0][1].tradingClass, "NMS");
    assert.equal(Number(positions[0][2]), 100);
    assert.equal(positions[0][3], 187.25);
    assert.equal(Number(positions[1][2]), -20.5);
    assert.equal(positions[1][3], 402.125);
    assert.equal(positions[2][0], "DU222");
    stockMatch(positions[2][1], "TSLA", 76792991);
    ib.cancelPositions();
    await fake.request("CANCEL_POSITIONS");

    const statuses = [];
    const onStatus = (...args) => statuses.push(args);
    ib.on(EventName.orderStatus, onStatus);
    const open = await collect(ib, EventName.openOrder, EventName.openOrderEnd, () => ib.reqAllOpenOrders());
    ib.off(EventName.orderStatus, onStatus);
    assert.equal(open.length, 1);
    const [orderId, contract, order, orderState] = open[0];
    assert.equal(orderId, 7);
    stockMatch(contract, "AAPL", 265598);
    assert.equal(contract.exchange, "SMART");
    assert.equal(order.action, "BUY");
    assert.equal(Number(order.totalQuantity), 10);
    assert.equal(order.orderType, "LMT");
    assert.equal(order.lmtPrice, 185.5);
    assert.equal(order.tif, "GTC");
    assert.equal(order.account, "DU111");
    assert.equal(order.clientId, 2001);
    assert.equal(order.permId, 123456789);
    // Fields far into the message: a shifted field anywhere before them would show here.
    assert.equal(orderState.status, "Submitted");
    assert.equal(orderState.commissionCurrency, "USD");
    assert.equal(statuses.length, 1);
    const [sId, sStatus, filled, remaining, avgFill, permId, , lastFill, clientId] = statuses[0];
    assert.deepEqual([sId, sStatus, Number(filled), Number(remaining), avgFill, permId, lastFill, clientId],
                     [7, "Submitted", 4, 6, 185.25, 123456789, 185.25, 2001]);
    await fake.request("REQ_ALL_OPEN_ORDERS");

    const rows = await collect(ib, EventName.accountSummary, EventName.accountSummaryEnd,
                               () => ib.reqAccountSummary(5001, "All", "NetLiquidation,AvailableFunds"));
    assert.deepEqual(rows, [
      [5001, "DU111", "AccountType", "INDIVIDUAL", ""],
      [5001, "DU111", "NetLiquidation", "100000.25", "USD"],
      [5001, "DU111", "AvailableFunds", "50000.5", "USD"],
      [5001, "DU222", "NetLiquidation", "7", "USD"],
    ]);
    const summary = await fake.request("REQ_ACCOUNT_SUMMARY");
    assert.deepEqual([summary.reqId, summary.group, summary.tags], [5001, "All", "NetLiquidation,AvailableFunds"]);
    ib.cancelAccountSummary(5001);
    assert.equal((await fake.request("CANCEL_ACCOUNT_SUMMARY")).reqId, 5001);

    // P&L needs server version 127.
    if (version >= 127) {
      const [pnl] = await collect(ib, EventName.pnl, null, () => ib.reqPnL(5002, "DU111", ""));
      assert.equal(pnl[0], 5002);
      assert.equal(pnl[1], 12.5);
      assert.equal(pnl[2], version >= 129 ? -3.25 : undefined);
      assert.equal(pnl[3], version >= 135 ? 8.75 : undefined);
      const pnlReq = await fake.request("REQ_PNL");
      assert.deepEqual([pnlReq.reqId, pnlReq.account, pnlReq.modelCode], [5002, "DU111", ""]);
      ib.cancelPnL(5002);
      assert.equal((await fake.request("CANCEL_PNL")).reqId, 5002);
    }

    ib.placeOrder(41, { symbol: "AAPL", secType: "STK", exchange: "SMART", currency: "USD" }, {
      action: "SELL",
      totalQuantity: 5,
      orderType: "LMT",
      lmtPrice: 99.5,
      tif: "GTC",
      account: "DU111",
      transmit: true,
    });
    const placed = await fake.request("PLACE_ORDER");
    assert.equal(placed.orderId, 41);
    assert.equal(placed.contract.symbol, "AAPL");
    assert.equal(placed.contract.secType, "STK");
    assert.equal(placed.contract.exchange, "SMART");
    assert.equal(placed.contract.currency, "USD");
    assert.equal(placed.order.action, "SELL");
    assert.equal(placed.order.totalQuantity, 5);
    assert.equal(placed.order.orderType, "LMT");
    assert.equal(placed.order.lmtPrice, 99.5);
    assert.equal(placed.order.auxPrice, null);
    assert.equal(placed.order.tif, "GTC");
    assert.equal(placed.order.account, "DU111");
    assert.equal(placed.order.transmit, true);
    assert.equal(placed.order.outsideRth, false);
    assert.equal(placed.order.whatIf, false);

    const cancelStatus = collect(ib, EventName.orderStatus, null, () => ib.cancelOrder(41));
    const [cancelled] = await cancelStatus;
    assert.deepEqual([cancelled[0], cancelled[1]], [41, "Cancelled"]);
    const cancel = await fake.request("CANCEL_ORDER");
    assert.equal(cancel.orderId, 41);
    assert.equal(cancel.manualOrderCancelTime, "");
    assert.ok(errors.some((e) => e.code === 202 && e.reqId === 41), JSON.stringify(errors));

    const [samples] = await collect(ib, EventName.symbolSamples, null, () => ib.reqMatchingSymbols(5003, "AAP"));
    assert.equal(samples[0], 5003);
    const descriptions = samples[1];
    assert.equal(descriptions.length, 2);
    stockMatch(descriptions[0].contract, "AAPL", 265598);
    assert.equal(descriptions[0].contract.primaryExch, "NASDAQ");
    assert.deepEqual(descriptions[0].derivativeSecTypes, ["OPT", "WAR"]);
    if (version >= 176) assert.equal(descriptions[0].contract.description, "APPLE INC");
    stockMatch(descriptions[1].contract, "APTV", 9999);
    const symbolReq = await fake.request("REQ_MATCHING_SYMBOLS");
    assert.deepEqual([symbolReq.reqId, symbolReq.pattern], [5003, "AAP"]);

    const details = await collect(ib, EventName.contractDetails, EventName.contractDetailsEnd,
      () => ib.reqContractDetails(5004, { symbol: "AAPL", secType: "STK", exchange: "SMART", currency: "USD" }));
    assert.equal(details.length, 1);
    const d = details[0][1];
    assert.equal(details[0][0], 5004);
    stockMatch(d.contract, "AAPL", 265598);
    assert.equal(d.contract.exchange, "SMART");
    assert.equal(d.contract.primaryExch, "NASDAQ");
    assert.equal(d.marketName, "NMS");
    assert.equal(d.minTick, 0.01);
    assert.equal(d.longName, "APPLE INC");
    assert.equal(d.timeZoneId, "US/Eastern");
    assert.equal(d.tradingHours, "20260115:0400-20260115:2000;20260116:CLOSED");
    assert.equal(d.validExchanges, "SMART,NASDAQ");
    assert.deepEqual(d.secIdList, [{ tag: "ISIN", value: "US0378331005" }]);
    if (version >= 152) assert.equal(d.stockType, "COMMON");
    const detailsReq = await fake.request("REQ_CONTRACT_DATA");
    assert.equal(detailsReq.reqId, 5004);
    assert.deepEqual([detailsReq.contract.symbol, detailsReq.contract.secType, detailsReq.contract.exchange,
                      detailsReq.contract.currency], ["AAPL", "STK", "SMART", "USD"]);

    // Only the notices the fake sends on purpose: no decoding complaints on either side.
    const unexpected = errors.filter((e) => ![2104, 2106, 2158, 202].includes(e.code));
    assert.deepEqual(unexpected, []);
    const other = fake.requests.filter((r) => r.type === "OTHER");
    assert.deepEqual(other, []);
  } finally {
    ib.disconnect();
    await fake.stop();
  }
}

(async () => {
  assert.ok(FAKE, "usage: node interop.test.js <fake-tws-server>");
  for (const version of VERSIONS) {
    try {
      await checkVersion(version);
      console.log(`server version ${version}: ok`);
    } catch (e) {
      console.error(`server version ${version}: FAILED`);
      console.error(e);
      process.exit(1);
    }
  }
})();
