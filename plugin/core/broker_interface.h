/* The broker plugin interface between the Velto host and the Kavory plugin.
 * The host and every tool or test that stands in for it include this header. */
#ifndef KAVORY_BROKER_INTERFACE_H
#define KAVORY_BROKER_INTERFACE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(_WIN32)
#ifdef KAVORY_BUILDING_PLUGIN
#define KAVORY_EXPORT __declspec(dllexport)
#else
#define KAVORY_EXPORT __declspec(dllimport)
#endif
#else
#define KAVORY_EXPORT __attribute__((visibility("default")))
#endif

/* Functions the host lends the plugin. */
typedef void (*HostErrorFn)(const char* text);
typedef int (*HostProgressFn)(int progress);                                      /* 0 back asks for an abort */
typedef int (*HostSendFn)(const char* url, const char* body, const char* header); /* body NULL: GET */
typedef int (*HostStatusFn)(int id); /* >0 reply length, 0 running, <0 failed */
typedef int (*HostResultFn)(int id, char* buffer, int size);
typedef void (*HostFreeFn)(int id);

/* The broker commands that the plugin and velto_host name (BrokerCommand's first argument). */
enum BrokerCommandCode {
  GET_MAXREQUESTS = 45,
  GET_POSITION = 53,
  SET_ORDERTEXT = 131,
  SET_SYMBOL = 132,
  SET_LOG_TRACE = 138,
  SET_LOT_AMOUNT = 139,
  GET_PRICETYPE = 150,
  SET_PRICETYPE = 151,
  SET_ORDERTYPE = 157,
  WRITE_ASSET_LIST = 2001,
  GET_FRACTIONABLE = 2002,
  GET_SHORTABLE = 2003,
  GET_EASY_TO_BORROW = 2004,
  GET_MARGINABLE = 2005,
  SET_LOG_TYPE = 2006,
  SET_LOG_LEVEL = 2007,
  SET_ADJUSTMENT = 2008,
  GET_STATUS = 2009
};

/* One price bar as the host stores it; time is the bar's close in host days. */
typedef struct {
  double time;
  float high, low, open, close, value, volume;
} T6;

/* The plugin's exported entry points. */
typedef int (*BrokerOpenFn)(char* name, HostErrorFn, HostProgressFn);
typedef int (*BrokerHTTPFn)(HostSendFn, HostStatusFn, HostResultFn, HostFreeFn);
typedef int (*BrokerLoginFn)(const char* user, const char* password, const char* type, char* account);
typedef int (*BrokerTimeFn)(double* time);
typedef int (*BrokerAccountFn)(const char* account, double* balance, double* tradeValue, double* marginValue);
typedef int (*BrokerAssetFn)(char* asset, double* price, double* spread, double* volume, double* pip, double* pipCost,
                             double* lotAmount, double* marginCost, double* rollLong, double* rollShort);
typedef int (*BrokerHistory2Fn)(char* asset, double start, double end, int tickMinutes, int nTicks, T6* ticks);
typedef int (*BrokerBuy2Fn)(char* asset, int amount, double stopDist, double limit, double* price, int* fill);
typedef int (*BrokerTradeFn)(int tradeId, double* open, double* close, double* cost, double* profit);
typedef int (*BrokerSell2Fn)(int tradeId, int amount, double limit, double* close, double* cost, double* profit,
                             int* fill);
typedef double (*BrokerCommandFn)(int command, uintptr_t parameter);

KAVORY_EXPORT int BrokerOpen(char* name, HostErrorFn error, HostProgressFn progress);
KAVORY_EXPORT int BrokerHTTP(HostSendFn send, HostStatusFn status, HostResultFn result, HostFreeFn free);
KAVORY_EXPORT int BrokerLogin(const char* user, const char* password, const char* type, char* account);
KAVORY_EXPORT int BrokerTime(double* time);
KAVORY_EXPORT int BrokerAccount(const char* account, double* balance, double* tradeValue, double* marginValue);
KAVORY_EXPORT int BrokerAsset(char* asset, double* price, double* spread, double* volume, double* pip, double* pipCost,
                              double* lotAmount, double* marginCost, double* rollLong, double* rollShort);
KAVORY_EXPORT int BrokerHistory2(char* asset, double start, double end, int tickMinutes, int nTicks, T6* ticks);
KAVORY_EXPORT int BrokerBuy2(char* asset, int amount, double stopDist, double limit, double* price, int* fill);
KAVORY_EXPORT int BrokerTrade(int tradeId, double* open, double* close, double* cost, double* profit);
KAVORY_EXPORT int BrokerSell2(int tradeId, int amount, double limit, double* close, double* cost, double* profit,
                              int* fill);
KAVORY_EXPORT double BrokerCommand(int command, uintptr_t parameter);

#ifdef __cplusplus
}
static_assert(sizeof(T6) == 32, "the host reads bars as 32-byte records");
#endif

#endif
