// The smallest GLFW + OpenGL client: the same window and context request as the program's shell
// (OpenGL 3.3 core, forward compatible, resizable and decorated, 1600 x 800, vertical sync), one
// cleared frame, then it ends. It prints the wall-clock time of its first frame in nanoseconds
// since the epoch, the baseline of the start-up benchmark (ui_startup.sh).

#include <chrono>
#include <cstdio>

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>

extern "C" void glClearColor(float, float, float, float);
extern "C" void glClear(unsigned int);
extern "C" void glViewport(int, int, int, int);

int main() {
    if (!glfwInit()) return 1;
    glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
    glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 3);
    glfwWindowHint(GLFW_OPENGL_PROFILE, GLFW_OPENGL_CORE_PROFILE);
    glfwWindowHint(GLFW_OPENGL_FORWARD_COMPAT, GLFW_TRUE);
    glfwWindowHint(GLFW_RESIZABLE, GLFW_TRUE);
    glfwWindowHint(GLFW_DECORATED, GLFW_TRUE);
    GLFWwindow* window = glfwCreateWindow(1600, 800, "min_gl_client", nullptr, nullptr);
    if (!window) return 1;
    glfwMakeContextCurrent(window);
    glfwSwapInterval(1);
    glfwPollEvents();
    int w = 0, h = 0;
    glfwGetFramebufferSize(window, &w, &h);
    glViewport(0, 0, w, h);
    glClearColor(0.9f, 0.9f, 0.9f, 1.0f);
    glClear(0x00004000);  // GL_COLOR_BUFFER_BIT
    glfwSwapBuffers(window);
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    std::printf("FIRST_FRAME %lld\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count()));
    std::fflush(stdout);
    glfwDestroyWindow(window);
    glfwTerminate();
    return 0;
}
